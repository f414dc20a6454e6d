// Module entry and operator registration. Loading the library registers the operator library
// under the module's own name; the Python module object itself is empty.
#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <torch/library.h>

#include "attention/cluster_pairs.h"
#include "kv_cache_format.h"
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
  // The cache row formats (kv_cache_format.h), for the Python package: the kv_format names, and
  // per format its row width, row bytes, latent offset, bytes per latent value, scale offset,
  // values per scale, rope offset, bytes per rope value, then the latent and rope dimensions and
  // the page size.
  m.def("kv_cache_formats() -> str[]", []() {
    std::vector<std::string> names;
    for (const vesk::CacheRowFormat& f : vesk::cache_row::kAll) names.emplace_back(f.name);
    return names;
  });
  m.def("kv_cache_row_format(str kv_format) -> int[]",
        [](c10::string_view kv_format) -> std::vector<int64_t> {
          for (const vesk::CacheRowFormat& f : vesk::cache_row::kAll) {
            if (kv_format == f.name) {
              return {f.row_width,         f.row_bytes,     f.latent_offset,
                      f.latent_value_bytes, f.scale_offset, f.scale_group_values,
                      f.rope_offset,       f.rope_value_bytes, vesk::kLatentDim,
                      vesk::kRopeDim,      vesk::kPageBlockSize};
            }
          }
          TORCH_CHECK(false, "kv_format must be \"bf16\", \"fp8_576\" or \"fp8_656\", got \"",
                      std::string(kv_format), "\"");
        });
  // The page sizes (rows per cache page) that the attention operators and the writer take.
  m.def("kv_cache_page_sizes() -> int[]", []() {
    return std::vector<int64_t>(std::begin(vesk::kPageSizes), std::end(vesk::kPageSizes));
  });
  // The environment variable that asks for clusters of two CTAs sharing each key block.
  m.def("cluster_pairs_variable() -> str",
        []() { return std::string(vesk::attention::kClusterPairsVariable); });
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

// ---------------------------------------------------------------- stable public operators
// The same two operators under the fixed namespace vesk_mla, whose schemas the Python package
// defines (with their fake implementations) so that both builds, each registering its own
// dispatch key, can be loaded into one process in either order or alone. Their schemas mark no
// argument as written, return pairs, and take the value cache as optional: None stands for the
// first head_size_v columns of kcache, the only value cache the kernels accept. The cache
// writer write_kv_cache and the attention over an FP8 cache mha_fwd_kvcache_mla_fp8 exist only
// in this namespace; the writer's schema marks kcache as written. So does the merge of partial
// results merge_attention_partials, and the token-sparse attention mha_fwd_kvcache_mla_sparse.
namespace {

std::tuple<at::Tensor, at::Tensor> public_get_mla_metadata(const at::Tensor& seqlens_k,
                                                           int64_t num_heads_per_head_k,
                                                           int64_t num_heads_k) {
  at::Tensor seqlens = seqlens_k;
  std::vector<at::Tensor> plan = get_mla_metadata(seqlens, num_heads_per_head_k, num_heads_k);
  return {plan[0], plan[1]};
}

std::tuple<at::Tensor, at::Tensor> public_mha_fwd_kvcache_mla(
    const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache,
    int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits) {
  at::Tensor query = q;
  // A width outside the row leaves a view whose shape the operator's vcache check refuses.
  const at::Tensor value_cache =
      vcache.has_value() || kcache.dim() == 0
          ? vcache.value_or(kcache)
          : kcache.narrow(-1, 0, std::clamp<int64_t>(head_size_v, 0, kcache.size(-1)));
  std::vector<at::Tensor> result =
      mha_fwd_kvcache_mla(query, kcache, value_cache, head_size_v, seqlens_k, block_table,
                          softmax_scale, is_causal, tile_scheduler_metadata, num_splits);
  return {result[0], result[1]};
}

std::tuple<at::Tensor, at::Tensor> public_mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q, const at::Tensor& kcache, c10::string_view kv_format,
    std::optional<double> k_scale, int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, double softmax_scale, bool is_causal,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, bool q_fp8) {
  at::Tensor query = q;
  std::vector<at::Tensor> result =
      mha_fwd_kvcache_mla_fp8(query, kcache, kv_format, k_scale, head_size_v, seqlens_k,
                              block_table, softmax_scale, is_causal, tile_scheduler_metadata,
                              num_splits, q_fp8);
  return {result[0], result[1]};
}

}  // namespace

// TORCH_LIBRARY_IMPL pastes its dispatch-key argument; spell the key per build.
#if defined(VESK_SIMULATED)
#define VESK_PUBLIC_IMPL(m) TORCH_LIBRARY_IMPL(vesk_mla, CPU, m)
#else
#define VESK_PUBLIC_IMPL(m) TORCH_LIBRARY_IMPL(vesk_mla, CUDA, m)
#endif

VESK_PUBLIC_IMPL(m) {
  m.impl("get_mla_metadata", TORCH_FN(public_get_mla_metadata));
  m.impl("mha_fwd_kvcache_mla", TORCH_FN(public_mha_fwd_kvcache_mla));
  m.impl("mha_fwd_kvcache_mla_fp8", TORCH_FN(public_mha_fwd_kvcache_mla_fp8));
  m.impl("write_kv_cache", TORCH_FN(write_kv_cache));
  m.impl("merge_attention_partials", TORCH_FN(merge_attention_partials));
  m.impl("mha_fwd_kvcache_mla_sparse", TORCH_FN(mha_fwd_kvcache_mla_sparse));
}

static PyModuleDef vesk_module_def = {
    PyModuleDef_HEAD_INIT, VESK_STRINGIFY(VESK_MODULE_NAME), nullptr, 0, nullptr,
    nullptr,               nullptr,                          nullptr, nullptr};

extern "C" PyMODINIT_FUNC VESK_CONCAT(PyInit_, VESK_MODULE_NAME)(void) {
  return PyModule_Create2(&vesk_module_def, PYTHON_ABI_VERSION);
}
