// Attention and combine kernels and their launchers over a flat FP8 (e4m3) cache, for bf16 and
// fp16 queries.
#include "vesk_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t, KvCacheFormat::kFp8Flat>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
