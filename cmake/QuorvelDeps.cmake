# System packages (Debian): Eigen, fmt, pugixml, libpng; GoogleTest and Google Benchmark for tests.
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
find_package(PNG REQUIRED)
find_package(Threads REQUIRED)
if(QUORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Python: the interpreter whose site-packages holds pyarrow; the extension uses the
# stable ABI only (Development.SABIModule), so it never links libpython.
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.SABIModule)

# Arrow C++ and Parquet come from the pyarrow wheel: headers and versioned shared
# libraries ship inside it, without unversioned symlinks, so link by file name.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import pyarrow, os; print(os.path.dirname(pyarrow.__file__))"
  OUTPUT_VARIABLE QUORVEL_PYARROW_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _pa_rc)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable from ${Python3_EXECUTABLE}; run `make deps`")
endif()
file(GLOB _arrow_lib "${QUORVEL_PYARROW_DIR}/libarrow.so.[0-9]*")
file(GLOB _parquet_lib "${QUORVEL_PYARROW_DIR}/libparquet.so.[0-9]*")
list(FILTER _arrow_lib EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
list(FILTER _parquet_lib EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
if(NOT _arrow_lib OR NOT _parquet_lib)
  message(FATAL_ERROR "libarrow/libparquet not found in ${QUORVEL_PYARROW_DIR}")
endif()
add_library(quorvel_arrow SHARED IMPORTED GLOBAL)
set_target_properties(quorvel_arrow PROPERTIES
  IMPORTED_LOCATION "${_arrow_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_PYARROW_DIR}/include")
add_library(quorvel_parquet SHARED IMPORTED GLOBAL)
set_target_properties(quorvel_parquet PROPERTIES
  IMPORTED_LOCATION "${_parquet_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_PYARROW_DIR}/include"
  INTERFACE_LINK_LIBRARIES quorvel_arrow)
message(STATUS "Arrow from pyarrow: ${_arrow_lib} ${_parquet_lib}")
