# Registers the fuzz targets with CTest under the label "fuzz": one test builds them (a clang
# build of its own, in <build>/fuzz) and each target then fuzzes for a few seconds from its seed
# corpus, so that a regression in a parser shows in every test run. `make fuzz` runs them longer.
set(PLUMEROUTE_FUZZ_SECONDS 5 CACHE STRING "How long each fuzz target runs under CTest")
set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)

add_test(NAME fuzz_build COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run build ${fuzz_dir})
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz_targets LABELS fuzz TIMEOUT 900)

file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(fuzz_targets)
foreach(file ${fuzz_sources})
  get_filename_component(name ${file} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  list(APPEND fuzz_targets ${name})
endforeach()
foreach(target ${fuzz_targets})
  add_test(NAME fuzz_${target}
           COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run run ${fuzz_dir} ${target} ${PLUMEROUTE_FUZZ_SECONDS})
  set_tests_properties(fuzz_${target} PROPERTIES FIXTURES_REQUIRED fuzz_targets LABELS fuzz TIMEOUT 300)
endforeach()
