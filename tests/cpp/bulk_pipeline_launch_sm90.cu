// The real build's host side of the bulk-copy pipeline test kernels: the launches with a cluster
// shape and with programmatic stream serialization through vesk::platform::launch_ex
// (cudaLaunchKernelEx's attribute list), as a launcher would make them. A CTest test compiles it
// with nvcc (host and device code); it runs only where there is a Hopper GPU.
#include "bulk_pipeline_test_kernel.h"
#include "platform/runtime.h"

namespace vesk_test::bulk {

cudaError_t launch_bulk_pipeline(const CUtensorMap& a_map, const CUtensorMap& b_map,
                                 PipelineParams params, int ctas, float* sums,
                                 cudaStream_t stream) {
  if (cudaError_t err = vesk::platform::set_max_dynamic_smem(bulk_pipeline_kernel, kSmemBytes);
      err != cudaSuccess)
    return err;
  vesk::platform::LaunchOptions cluster;
  cluster.cluster = dim3(kClusterCtas, 1, 1);
  if (cudaError_t err = vesk::platform::launch_ex(bulk_pipeline_kernel, "bulk_pipeline_kernel",
                                                  cluster, dim3(ctas), dim3(kThreads),
                                                  kSmemBytes, stream, a_map, b_map, params);
      err != cudaSuccess)
    return err;
  vesk::platform::LaunchOptions dependent;
  dependent.programmatic_stream_serialization = true;
  const int rows = ctas * kTileM;
  return vesk::platform::launch_ex(row_sum_kernel, "row_sum_kernel", dependent,
                                   dim3(rows / kRowSumThreads), dim3(kRowSumThreads), 0, stream,
                                   static_cast<const float*>(params.d), sums, rows,
                                   params.fault);
}

}  // namespace vesk_test::bulk
