# Compiles one kernel unit to an sm_90a cubin as check_ptxas.cmake does (no ptxas warning, spill,
# stack frame or serialised warpgroup multiply), optionally requires ptxas to give one kernel the
# launch register count its setmaxnreg split is made for, then requires every instruction of SASS
# (a list of regular expressions) in its disassembly.
# Arguments: those of check_ptxas.cmake, -DCUOBJDUMP=... -DSASS="re1;re2;..."
#            and, for the register count, -DKERNEL=name -DLAUNCH_REGISTERS=n
include(${CMAKE_CURRENT_LIST_DIR}/check_ptxas.cmake)
if(DEFINED LAUNCH_REGISTERS)
  string(REGEX MATCH "Function properties for [^\n]*${KERNEL}[^\n]*\n[^\n]*\n[^\n]*Used ([0-9]+) registers"
         properties "${report}")
  if(NOT properties)
    message(FATAL_ERROR "ptxas reported no register count for ${KERNEL}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL LAUNCH_REGISTERS)
    message(FATAL_ERROR "ptxas gave ${KERNEL} ${CMAKE_MATCH_1} registers per thread; "
                        "its setmaxnreg split is made for a launch with ${LAUNCH_REGISTERS}")
  endif()
endif()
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
    message(FATAL_ERROR "the SASS of ${SOURCE} has no instruction matching \"${instruction}\"")
  endif()
  message("found ${instruction}")
endforeach()
