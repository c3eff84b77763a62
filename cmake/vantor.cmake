# Every target lists its source files by name: nothing is globbed and nothing
# is left out when missing.
#
# vantor_check_sources(TARGET file...): a file that is not there (renamed,
# deleted, never added) fails the configure step, naming the file.
function(vantor_check_sources target)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${path})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      message(SEND_ERROR "${target}: source file ${rel} does not exist")
    endif()
  endforeach()
endfunction()

# vantor_library(NAME SOURCES a.cc b.cc DEPS lib...)
# A package library; sources may be empty for header-only packages.
function(vantor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  vantor_check_sources(${name} ${ARG_SOURCES})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vantor_program(NAME SOURCES a.cc b.cc DEPS lib...)
# A program, built into <build>/bin/NAME.
function(vantor_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  vantor_check_sources(${name} ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# cmake/test_process.cc, compiled once and linked into every test binary.
add_library(vantor_test_process OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_process.cc)

# vantor_test(NAME SOURCES a_test.cc DEPS lib... [LABELS l...] [TIMEOUT s])
# A GoogleTest binary registered with CTest. Labels: "unit" (default),
# "lab" (needs root and the disk lab), "e2e" (runs the built programs),
# "slow" (runs for a minute or more), "concurrency" (worth running under TSan).
function(vantor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  vantor_check_sources(${name} ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    vantor_test_process)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VANTOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vantor_fuzz(NAME SOURCES f.cc DEPS lib...): a libFuzzer target, built only
# with -DVANTOR_FUZZ=ON and clang, into <build>/fuzz; NAME is fuzz_<name> and
# scripts/fuzz runs it with the seeds of fuzz/corpus/<name>/. The target
# fuzz_all builds every one.
if(VANTOR_FUZZ)
  add_custom_target(fuzz_all)
endif()
function(vantor_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  vantor_check_sources(${name} ${ARG_SOURCES})
  if(VANTOR_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz_all ${name})
  endif()
endfunction()
