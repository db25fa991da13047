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
      add_test(NAME ${exe} COMMAND ${exe})
    endforeach()
  endif()
endfunction()
