// The FP8 conversion kernel of fp8_convert_kernel.h for sm_90a: compiled to a cubin by a CTest
// test, so that the inline PTX of the conversions assembles (ptxas warnings fail the test).
#include "fp8_convert_kernel.h"
