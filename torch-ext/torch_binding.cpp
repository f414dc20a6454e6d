// Module entry and operator registration. Loading the library registers the operator library
// under the module's own name; the Python module object itself is empty.
#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include <torch/library.h>

#include "vesk_mla_api.h"

#if defined(VESK_SIMULATED)
#include "vsim/hopper.h"
#include "vsim/runtime.h"
#endif

#define VESK_STRINGIFY_(x) #x
#define VESK_STRINGIFY(x) VESK_STRINGIFY_(x)
#define VESK_CONCAT_(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_(a, b)
// TORCH_LIBRARY pastes its namespace argument; expand the module name first.
#define VESK_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)

// The simulated device's memory is host memory, so the simulated build serves CPU tensors.
#if defined(VESK_SIMULATED)
constexpr c10::DispatchKey kDeviceDispatchKey = c10::DispatchKey::CPU;
#else
constexpr c10::DispatchKey kDeviceDispatchKey = c10::DispatchKey::CUDA;
#endif

VESK_TORCH_LIBRARY(VESK_MODULE_NAME, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("get_mla_metadata", torch::dispatch(kDeviceDispatchKey, TORCH_FN(get_mla_metadata)));
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, "
      "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
      "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", torch::dispatch(kDeviceDispatchKey, TORCH_FN(mha_fwd_kvcache_mla)));
#if defined(VESK_SIMULATED)
  // Settings of the simulated device.
  m.def("sim_set_sm_count(int n) -> ()", [](int64_t n) {
    TORCH_CHECK(n >= 1 && n <= 100000, "the multiprocessor count must be positive, got ", n);
    vsim::set_sm_count(static_cast<int>(n));
  });
  m.def("sim_sm_count() -> int", []() -> int64_t { return vsim::sm_count(); });
  m.def("sim_set_worker_threads(int n) -> ()", [](int64_t n) {
    TORCH_CHECK(n >= 1 && n <= 1024, "the worker thread count must be positive, got ", n);
    vsim::set_worker_threads(static_cast<int>(n));
  });
  m.def("sim_set_memory_checks(bool on) -> ()", [](bool on) { vsim::set_memory_checks(on); });
  m.def("sim_memory_checks() -> bool", []() { return vsim::memory_checks(); });
  m.def("sim_set_async_copy_landing(str mode, int seed) -> ()",
        [](c10::string_view mode, int64_t seed) {
          vsim::AsyncCopyLanding landing;
          if (mode == "wait") {
            landing = vsim::AsyncCopyLanding::kAtWait;
          } else if (mode == "issue") {
            landing = vsim::AsyncCopyLanding::kAtIssue;
          } else if (mode == "random") {
            landing = vsim::AsyncCopyLanding::kRandom;
          } else {
            TORCH_CHECK(false, "cp.async landing must be \"wait\", \"issue\" or \"random\", got \"",
                        std::string(mode), "\"");
          }
          vsim::set_async_copy_landing(landing, static_cast<std::uint64_t>(seed));
        });
  m.def("sim_async_copy_landing() -> str", []() -> std::string {
    switch (vsim::async_copy_landing()) {
      case vsim::AsyncCopyLanding::kAtIssue: return "issue";
      case vsim::AsyncCopyLanding::kRandom: return "random";
      default: return "wait";
    }
  });
#endif
}

static PyModuleDef vesk_module_def = {
    PyModuleDef_HEAD_INIT, VESK_STRINGIFY(VESK_MODULE_NAME), nullptr, 0, nullptr,
    nullptr,               nullptr,                          nullptr, nullptr};

extern "C" PyMODINIT_FUNC VESK_CONCAT(PyInit_, VESK_MODULE_NAME)(void) {
  return PyModule_Create2(&vesk_module_def, PYTHON_ABI_VERSION);
}
