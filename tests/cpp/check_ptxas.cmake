# Compiles one kernel unit to an sm_90a cubin and fails on anything ptxas reports that would cost
# speed on the hardware: a warning (spills and local memory are warnings here), a non-empty stack
# frame, or warpgroup multiplies that ptxas had to serialise.
# Arguments: -DNVCC=... -DSOURCE=... -DCUBIN=... -DFLAGS="a;b;c"
execute_process(
  COMMAND ${NVCC} ${FLAGS} -cubin -o ${CUBIN} ${SOURCE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(report "${out}${err}")
message("${report}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ptxas failed (or warned) for ${SOURCE}")
endif()
if(report MATCHES "Potential Performance Loss|serializ")
  message(FATAL_ERROR "ptxas serialised warpgroup multiplies in ${SOURCE}")
endif()
if(report MATCHES "[1-9][0-9]* bytes (stack frame|spill)")
  message(FATAL_ERROR "a kernel of ${SOURCE} uses a stack frame or spills")
endif()
