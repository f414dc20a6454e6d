// The bulk-copy pipeline test kernels of bulk_pipeline_test_kernel.h for sm_90a: compiled to a
// cubin by a CTest test that checks ptxas's report (no spills, the launch register count the
// kernel's register split is made for) and the SASS (bulk tensor copies, transaction barriers and
// register reallocation are the instructions themselves: UTMALDG, UBLKCP, SYNCS, USETMAXREG).
#include "bulk_pipeline_test_kernel.h"
