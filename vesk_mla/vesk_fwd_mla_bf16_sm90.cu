// Attention and combine kernels and their launchers for cutlass::bfloat16_t elements.
#include "attention/launcher.h"

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Vesk_fwd_mla_params& params, cudaStream_t stream);
