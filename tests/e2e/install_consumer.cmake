# Installs the build tree into a fresh prefix, builds a small outside project against it
# with find_package(mervik), and runs it and the installed tool.
# -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DSANITIZE=ON]
file(REMOVE_RECURSE "${WORK_DIR}")
set(_prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "failed (${_rc}): ${ARGN}\n${_out}\n${_err}")
  endif()
  set(LAST_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${_prefix}")
foreach(_f include/mervik/amazon_rufus/services/browser/browser_attach_service.hpp
           include/mervik/automation/automation.hpp lib/cmake/mervik/mervikConfig.cmake)
  if(NOT EXISTS "${_prefix}/${_f}")
    message(FATAL_ERROR "not installed: ${_f}")
  endif()
endforeach()

set(_flags "")
if(SANITIZE)
  set(_flags -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined
             -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${_prefix}" ${_flags})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
message(STATUS "consumer: ${LAST_OUTPUT}")
if(NOT LAST_OUTPUT MATCHES "^port 9333 B0CONSUMER")
  message(FATAL_ERROR "unexpected consumer output: ${LAST_OUTPUT}")
endif()

if(NOT EXISTS "${_prefix}/bin/mervik")
  message(FATAL_ERROR "bin/mervik was not installed")
endif()
run("${_prefix}/bin/mervik" amazon-rufus --help)
if(NOT LAST_OUTPUT MATCHES "watch")
  message(FATAL_ERROR "installed mervik --help: ${LAST_OUTPUT}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
