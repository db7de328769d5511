# ov_add_library(<target> [SOURCES ...] [DEPS ...])
#   One static library per package directory. Without SOURCES, every .cc of the
#   directory (not of tests/) is taken.
function(ov_add_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# ov_add_test(<target> LABEL <unit|db|etcd|redis|e2e> [SOURCES ...] [DEPS ...])
#   One GoogleTest binary per package, run by ctest as one test with the label.
#   Without SOURCES, every .cc of the directory's tests/ folder is taken.
function(ov_add_test target)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "OV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY OV_TESTS_${A_LABEL} ${target})
  set_property(GLOBAL APPEND PROPERTY OV_TEST_LABELS ${A_LABEL})
endfunction()

# ov_add_bench(<target> [SOURCES ...] [DEPS ...]): a Google Benchmark binary.
function(ov_add_bench target)
  if(NOT OV_BUILD_BENCH)
    return()  # the asan preset builds no benchmarks and finds no Google Benchmark
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY OV_BENCHES ${target})
endfunction()

# One aggregate target per label (tests_unit, tests_e2e, ...) so that a preset can build
# just the binaries it runs.
function(ov_finish_test_targets)
  get_property(labels GLOBAL PROPERTY OV_TEST_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label IN LISTS labels)
    get_property(tests GLOBAL PROPERTY OV_TESTS_${label})
    add_custom_target(tests_${label} DEPENDS ${tests})
  endforeach()
  get_property(benches GLOBAL PROPERTY OV_BENCHES)
  add_custom_target(benches DEPENDS ${benches})
endfunction()
