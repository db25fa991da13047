# quorvel_component(<dir-name> [DEPS targets...] [TEST_DEPS targets...])
#
# Declares the static library quorvel::<name> from src/*.cpp (an INTERFACE library
# when there are none) with include/ public, and, when tests are on, one GoogleTest
# executable per tests/*_test.cpp registered with ctest.
function(quorvel_component dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "quorvel-" "" name ${dir})
  string(REPLACE "-" "_" name ${name})
  set(target quorvel_${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quorvel::${name} ALIAS ${target})
  if(QUORVEL_BUILD_FUZZ AND srcs)
    # Instrument the library itself so the fuzzer sees its coverage.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
  quorvel_fuzz_targets(${target})

  if(QUORVEL_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(t IN LISTS tests)
      get_filename_component(tname ${t} NAME_WE)
      set(exe ${name}_${tname})
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE
        QUORVEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        QUORVEL_TEST_OUT_DIR="${CMAKE_BINARY_DIR}/test-out")
      set_target_properties(${exe} PROPERTIES BUILD_RPATH "${QUORVEL_PYARROW_DIR}")
      # GCC 12 warns falsely on "literal" + std::string (its bug 105651), which
      # tests build their fixtures with everywhere.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${exe} PRIVATE -Wno-restrict)
      endif()
      add_test(NAME ${exe} COMMAND ${exe})
    endforeach()
  endif()
endfunction()

# quorvel_fuzz_targets(<target>): one libFuzzer binary per fuzz/*_fuzz.cpp of the
# calling component, only in a clang tree configured with QUORVEL_BUILD_FUZZ=ON.
function(quorvel_fuzz_targets target)
  if(NOT QUORVEL_BUILD_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    add_executable(${fname} ${f})
    target_link_libraries(${fname} PRIVATE ${target})
    # Helpers shared by the fuzz targets (seed_corpus.hpp).
    target_include_directories(${fname} PRIVATE ${PROJECT_SOURCE_DIR}/quorvel-base/fuzz)
    target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
