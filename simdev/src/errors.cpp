// Error reporting of the simulated device: the runtime's error texts, the last error of each host
// thread, and the pending device error left by a fault in a running kernel.
#include <mutex>
#include <string>

#include "block.h"

namespace vsim {
namespace {

// As in the real runtime, the last error belongs to the host thread that made the failing call.
thread_local cudaError_t last_error = cudaSuccess;

// A fault is a property of the device: it is pending for whichever host thread synchronises next.
std::mutex device_error_mutex;
cudaError_t pending_device_error = cudaSuccess;
std::string fault_report;

}  // namespace

namespace detail {

void set_last_error(cudaError_t err) {
  if (err != cudaSuccess) last_error = err;
}

// The first fault since the last synchronisation is the one reported: later faults (other
// blocks running in parallel) are printed but do not replace it, so the pending error and the
// kept report always belong together.
void record_device_fault(cudaError_t err, const std::string& report) {
  std::lock_guard<std::mutex> lock(device_error_mutex);
  if (pending_device_error != cudaSuccess) return;
  pending_device_error = err;
  fault_report = report;
}

}  // namespace detail

cudaError_t get_last_error() {
  cudaError_t err = last_error;
  last_error = cudaSuccess;
  return err;
}

cudaError_t peek_at_last_error() { return last_error; }

cudaError_t synchronize() {
  std::lock_guard<std::mutex> lock(device_error_mutex);
  cudaError_t err = pending_device_error;
  pending_device_error = cudaSuccess;
  return err;
}

std::string last_fault_report() {
  std::lock_guard<std::mutex> lock(device_error_mutex);
  return fault_report;
}

void reset_device() {
  {
    std::lock_guard<std::mutex> lock(device_error_mutex);
    pending_device_error = cudaSuccess;
    fault_report.clear();
  }
  last_error = cudaSuccess;
}

// The texts of the CUDA runtime for the codes this device produces or a caller may pass on.
const char* get_error_string(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorMisalignedAddress: return "misaligned address";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    default: return "unrecognized error code";
  }
}

}  // namespace vsim
