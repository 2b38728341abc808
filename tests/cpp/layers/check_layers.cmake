# Run by CTest: builds each probe (an object target of one layer that includes
# a header of a layer above it) and fails unless every probe fails to compile
# on exactly that header. Usage: cmake -DBUILD_DIR=<build dir> -P check_layers.cmake
set(probes
    "layer_probe_pelm_includes_ostrel|ostrel/config.h"
    "layer_probe_ostrel_includes_persist|persist/persistence.h")
foreach(entry IN LISTS probes)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "${target} compiled: a layer sees the headers of a layer above it")
  endif()
  string(FIND "${out}${err}" "${header}: No such file" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${target} failed for another reason than its include of ${header}:\n${out}${err}")
  endif()
  message(STATUS "${target}: ${header} is out of reach, as it should be")
endforeach()
