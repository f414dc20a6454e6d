// The producer / consumer kernel of bulk_pipeline_kernel.h for sm_90a: compiled to a cubin whose
// SASS must hold the bulk-copy machinery (tensor and plain bulk copies, transaction barriers,
// register reallocation, election) and no spills.
#include "bulk_pipeline_kernel.h"
