# Compiles one kernel unit to an sm_90a cubin as check_ptxas.cmake does, then requires every
# instruction of SASS (a list of regular expressions) in its disassembly.
# Arguments: those of check_ptxas.cmake, -DCUOBJDUMP=... -DSASS="re1;re2;..."
include(${CMAKE_CURRENT_LIST_DIR}/check_ptxas.cmake)
if(NOT CUOBJDUMP OR NOT EXISTS "${CUOBJDUMP}")
  message(FATAL_ERROR "cuobjdump was not found (requirements-dev.txt pins nvidia-cuda-cuobjdump)")
endif()
execute_process(
  COMMAND ${CUOBJDUMP} -sass ${CUBIN}
  OUTPUT_VARIABLE sass ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cuobjdump failed on ${CUBIN}: ${err}")
endif()
foreach(instruction ${SASS})
  if(NOT sass MATCHES "${instruction}")
    message(FATAL_ERROR "the SASS of ${SOURCE} has no ${instruction}")
  endif()
  message("found ${instruction}")
endforeach()
