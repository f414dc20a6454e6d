// Token-sparse attention and combine kernels and their launchers over 16-bit caches (bf16 and
// fp16, the query's type).
#include "attention/launcher.h"

template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, KvCacheFormat::kPlain16>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
template void run_mha_fwd_sparse_mla<cutlass::half_t, KvCacheFormat::kPlain16>(
    Vesk_fwd_mla_params& params, cudaStream_t stream);
