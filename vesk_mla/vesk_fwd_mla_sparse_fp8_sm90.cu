// Token-sparse attention and combine kernels and their launchers over FP8 (e4m3) caches: the
// flat layout for bf16 and fp16 queries, the group-scaled layout (bf16 rope) for bf16 queries.
#include "attention/launcher.h"

template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, KvCacheFormat::kFp8Flat>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
template void run_mha_fwd_sparse_mla<cutlass::half_t, KvCacheFormat::kFp8Flat>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, KvCacheFormat::kFp8GroupScaled>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
