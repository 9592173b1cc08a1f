# Helpers shared by every package's CMakeLists.txt.

# vorn_package(NAME <library> DEPS ... [EXCLUDE <file under src/> ...])
#
# One call per package, everything found by convention:
#   include/            public headers (include/vorn/<pkg>/...)
#   src/**/*.cpp        the static library <library>; none makes it an
#                       INTERFACE library over the headers
#   tests/**/*.cpp      one GoogleTest executable <short>_tests, linked with
#                       vorn_test_support (tests/support)
#   bench/*.cpp         one Google Benchmark executable <short>_bench
#   fuzz/fuzz_<x>.cpp   one libFuzzer target fuzz_<short>_<x> each
# where <short> is <library> without its "vorn_" prefix. The fuzz targets are
# also listed in ${CMAKE_BINARY_DIR}/fuzz-targets.txt, which run-fuzz.sh reads.
function(vorn_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;EXCLUDE" ${ARGN})
  string(REGEX REPLACE "^vorn_" "" short ${P_NAME})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  foreach(excluded IN LISTS P_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/src/${excluded})
  endforeach()
  if(sources)
    add_library(${P_NAME} STATIC ${sources})
    target_include_directories(${P_NAME} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${dir}/include)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests AND VORND_TESTS)
    add_executable(${short}_tests ${tests})
    target_link_libraries(${short}_tests PRIVATE ${P_NAME} vorn_test_support GTest::gtest GTest::gtest_main GTest::gmock)
    # Cases are registered one by one, so `ctest -j` runs them in parallel.
    gtest_discover_tests(${short}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VORND_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()

  file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
  if(benches AND VORND_BENCH)
    add_executable(${short}_bench ${benches})
    target_link_libraries(${short}_bench PRIVATE ${P_NAME} benchmark::benchmark)
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/fuzz_*.cpp)
  if(fuzzers AND VORND_FUZZ)
    get_filename_component(pkg ${dir} NAME)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      string(REGEX REPLACE "^fuzz_" "" stem ${stem})
      set(target fuzz_${short}_${stem})
      add_executable(${target} ${fuzzer})
      target_link_libraries(${target} PRIVATE ${P_NAME})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY VORN_FUZZ_TARGETS ${pkg}/${target})
    endforeach()
  endif()
endfunction()

# Writes the fuzz targets of every package, one package/executable a line.
function(vorn_write_fuzz_targets)
  get_property(targets GLOBAL PROPERTY VORN_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${text}\n")
endfunction()
