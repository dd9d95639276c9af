# Short runs of every fuzz target as part of the test suite: one test builds them with clang
# into <build>/fuzz, then each target runs for PB_FUZZ_SMOKE_SECONDS on its seeds. Registered
# only where clang and its fuzzer runtime are installed (scripts/setup test installs both).
set(PB_FUZZ_SMOKE_SECONDS 5 CACHE STRING "seconds per fuzz target in the test suite")
find_program(PB_FUZZ_CLANGXX NAMES clang++ clang++-14)
if(PB_FUZZ_CLANGXX)
  execute_process(COMMAND ${PB_FUZZ_CLANGXX} -print-resource-dir
                  OUTPUT_VARIABLE resourceDir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(GLOB fuzzerRuntime "${resourceDir}/lib/linux/libclang_rt.fuzzer-*.a")
endif()
if(NOT fuzzerRuntime)
  message(STATUS "fuzz smoke tests skipped: clang++ or libclang-rt-14-dev missing")
  return()
endif()

set(runner ${PROJECT_SOURCE_DIR}/fuzz/run --build ${CMAKE_BINARY_DIR}/fuzz)
add_test(NAME fuzz_build COMMAND ${runner} --build-only)
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzzers LABELS fuzz
                     ENVIRONMENT "FUZZ_CXX=${PB_FUZZ_CLANGXX}")
file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(source ${sources})
  get_filename_component(name ${source} NAME_WE)
  add_test(NAME ${name} COMMAND ${runner} --no-build --seconds ${PB_FUZZ_SMOKE_SECONDS} ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED fuzzers LABELS fuzz)
endforeach()
