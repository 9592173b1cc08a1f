# Helpers shared by every package's CMakeLists.txt.

# vorn_package(NAME <target> SOURCES ... DEPS ...): a static library whose public
# headers live in include/.
function(vorn_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
endfunction()

# vorn_tests(NAME <exe> SOURCES ... DEPS ...): one GoogleTest executable whose
# cases are registered with CTest one by one, so `ctest -j` runs them in parallel.
function(vorn_tests)
  if(NOT VORND_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${P_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VORND_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# vorn_bench(NAME <exe> SOURCES ... DEPS ...): a Google Benchmark executable (make bench).
function(vorn_bench)
  if(NOT VORND_BENCH)
    return()
  endif()
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} benchmark::benchmark)
endfunction()
