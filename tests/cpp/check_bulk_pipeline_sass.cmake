# Compiles the bulk-copy pipeline test kernels to an sm_90a cubin and checks what the hardware
# would run: ptxas must neither warn nor spill, it must give the pipeline kernel the launch
# register count its setmaxnreg split is made for, and the SASS must hold the bulk tensor copy
# (UTMALDG, its multicast form included), the transaction-barrier operations (SYNCS), both
# register reallocations with their counts (USETMAXREG), the cluster barrier and the dependent
# launch controls.
# Arguments: -DNVCC=... -DCUOBJDUMP=... -DSOURCE=... -DCUBIN=... -DFLAGS="a;b;c"
#            -DLAUNCH_REGISTERS=168 -DPRODUCER_REGISTERS=40 -DCONSUMER_REGISTERS=232
execute_process(
  COMMAND ${NVCC} ${FLAGS} -cubin -o ${CUBIN} ${SOURCE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(report "${out}${err}")
message("${report}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ptxas failed (or warned) for ${SOURCE}")
endif()
if(report MATCHES "[1-9][0-9]* bytes (stack frame|spill)")
  message(FATAL_ERROR "a kernel of ${SOURCE} uses a stack frame or spills")
endif()
string(REGEX MATCH "Function properties for [^\n]*bulk_pipeline_kernel[^\n]*\n[^\n]*\n[^\n]*Used ([0-9]+) registers"
       pipeline "${report}")
if(NOT pipeline)
  message(FATAL_ERROR "ptxas reported no register count for bulk_pipeline_kernel")
endif()
if(NOT CMAKE_MATCH_1 EQUAL LAUNCH_REGISTERS)
  message(FATAL_ERROR "ptxas gave bulk_pipeline_kernel ${CMAKE_MATCH_1} registers per thread; "
                      "its setmaxnreg split is made for a launch with ${LAUNCH_REGISTERS}")
endif()

execute_process(
  COMMAND ${CUOBJDUMP} -sass ${CUBIN}
  OUTPUT_VARIABLE sass ERROR_VARIABLE sass_err RESULT_VARIABLE sass_status)
if(NOT sass_status EQUAL 0)
  message(FATAL_ERROR "cuobjdump -sass failed: ${sass_err}")
endif()
math(EXPR producer_hex "${PRODUCER_REGISTERS}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR consumer_hex "${CONSUMER_REGISTERS}" OUTPUT_FORMAT HEXADECIMAL)
foreach(pattern
    "UTMALDG\\.2D "
    "UTMALDG\\.2D\\.MULTICAST"
    "SYNCS\\.EXCH\\.64"
    "SYNCS\\.ARRIVE"
    "SYNCS\\.PHASECHK"
    "USETMAXREG\\.DEALLOC\\.CTAPOOL ${producer_hex} "
    "USETMAXREG\\.TRY_ALLOC\\.CTAPOOL [A-Z0-9]+, ${consumer_hex} "
    "UCGABAR_ARV"
    "UCGABAR_WAIT"
    "ACQBULK"
    "PREEXIT")
  if(NOT sass MATCHES "${pattern}")
    message(FATAL_ERROR "the SASS of ${SOURCE} has no instruction matching \"${pattern}\"")
  endif()
endforeach()
string(REGEX MATCHALL "(UTMALDG|SYNCS|USETMAXREG|UCGABAR|ACQBULK|PREEXIT)[A-Z0-9_.]*" found "${sass}")
list(REMOVE_DUPLICATES found)
message("SASS holds: ${found}")
