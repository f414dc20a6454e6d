// The FP8 conversion and widening kernels of fp8_convert_kernel.h and fp8_widen_kernel.h for
// sm_90a: compiled to a cubin by a CTest test, so that the inline PTX of the conversions and of
// the widening's bit arithmetic assembles (ptxas warnings fail the test).
#include "fp8_convert_kernel.h"
#include "fp8_widen_kernel.h"
