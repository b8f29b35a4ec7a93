# Runs scripts/check-layers.py on a fixture tree that holds one include
# against its own small map and passes only when the check fails with
# exactly the findings of the tree's expected-output.txt, so a check that
# stops seeing the breach, or sees more than it, fails here.
#   cmake -DPYTHON=<python3> -DSCRIPT=<check-layers.py> -DFIXTURE=<tree> -P check_layers_breach.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${PYTHON} ${SCRIPT} ${FIXTURE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
file(READ ${FIXTURE}/expected-output.txt expected)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "expected exit code 1 from the layer check on ${FIXTURE}, got "
                      "'${result}'\n${output}${errors}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the layer check on ${FIXTURE} printed\n${output}${errors}"
                      "instead of\n${expected}")
endif()
message(STATUS "the layer check names the breach of ${FIXTURE}")
