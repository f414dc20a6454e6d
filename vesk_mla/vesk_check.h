// Failure reports below the operators. Launchers end the process on a violated assumption or a
// runtime error; device code prints the same assertion format and traps.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/runtime.h"

namespace vesk {

// The path of a source file relative to the repository root ("vesk_mla/..."), taken from
// __FILE__ at compile time so that reports name the source unit the same way in every build.
__host__ __device__ constexpr const char* source_path(const char* file) {
  const char* result = file;
  for (const char* p = file; *p != '\0'; ++p) {
    const char* m = "vesk_mla/";
    const char* q = p;
    while (*m != '\0' && *q == *m) {
      ++q;
      ++m;
    }
    if (*m == '\0') result = p;
  }
  return result;
}

[[noreturn]] inline void host_assert_fail(const char* file, int line, const char* expression) {
  std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", file, line, expression);
  std::exit(1);
}

[[noreturn]] inline void cuda_error_fail(const char* file, int line, cudaError_t err) {
  std::fprintf(stderr, "CUDA error (%s:%d): %s\n", file, line, platform::error_string(err));
  std::exit(1);
}

}  // namespace vesk

// Launcher assertion: ends the process with the assertion report.
#define VESK_HOST_ASSERT(cond)                                                     \
  do {                                                                             \
    if (!(cond)) ::vesk::host_assert_fail(::vesk::source_path(__FILE__), __LINE__, #cond); \
  } while (0)

// Runtime call check: ends the process with the CUDA error report.
#define VESK_CUDA_CHECK(call)                                                               \
  do {                                                                                      \
    cudaError_t vesk_status_ = (call);                                                      \
    if (vesk_status_ != cudaSuccess)                                                        \
      ::vesk::cuda_error_fail(::vesk::source_path(__FILE__), __LINE__, vesk_status_);       \
  } while (0)

#define VESK_CHECK_LAST_LAUNCH() VESK_CUDA_CHECK(::vesk::platform::get_last_error())

// Device assertion: prints the assertion report through the device printf and traps, which
// fails the launch; the host sees the error at its next synchronising call. The report is one
// string literal, so the printf takes no arguments and the kernel needs no local memory for an
// argument buffer. __FILE_NAME__ is the file's base name; a file below vesk_mla/ names its folder
// with VESK_DEVICE_ASSERT_IN ("attention/" for vesk_mla/attention/).
#define VESK_STRINGIFY_(x) #x
#define VESK_STRINGIFY(x) VESK_STRINGIFY_(x)
#define VESK_DEVICE_SOURCE_IN(dir) "vesk_mla/" dir __FILE_NAME__
//
// VESK_DEVICE_ASSERT_AT(line, cond) reports a fixed line instead of its own: the published
// report of the work plan's consistency check names the line that logs and tools already match
// on, wherever the code around it moves.
#if defined(VESK_SIMULATED_DEVICE)
#define VESK_DEVICE_ASSERT_IN_AT(dir, line, cond)                                     \
  do {                                                                                \
    if (!(cond)) ::vsim::device_assert_fail(VESK_DEVICE_SOURCE_IN(dir), line, #cond); \
  } while (0)
#else
#define VESK_DEVICE_ASSERT_IN_AT(dir, line, cond)                                               \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      printf("Assertion failed (" VESK_DEVICE_SOURCE_IN(dir) ":" VESK_STRINGIFY(line) "): " #cond \
             "\n");                                                                             \
      __trap();                                                                                 \
    }                                                                                           \
  } while (0)
#endif
#define VESK_DEVICE_ASSERT_AT(line, cond) VESK_DEVICE_ASSERT_IN_AT("", line, cond)
#define VESK_DEVICE_ASSERT(cond) VESK_DEVICE_ASSERT_IN_AT("", __LINE__, cond)
#define VESK_DEVICE_ASSERT_IN(dir, cond) VESK_DEVICE_ASSERT_IN_AT(dir, __LINE__, cond)
