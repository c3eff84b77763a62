# Tests that see loop-backed disks through the disk lab (tests/disklab).
#
# vantor_lab_test(NAME SOURCES a_test.cc DEPS lib... LAB_ARGS --disk sdb:64M ...
#                 [LABELS l...] [TIMEOUT s])
#   A GoogleTest binary, run by CTest as `disklab LAB_ARGS -- <binary>` in a
#   lab of its own. Labelled "lab" (plus LABELS). DISKLAB_REQUIRED is set, so
#   a guarded binary (tests/disklab/guard.h) fails rather than skips when it
#   does not find itself inside the lab. Not root: the test is skipped.
#
# vantor_lab_command(NAME LAB_ARGS ... COMMAND cmd args... [LABELS l...] [TIMEOUT s])
#   Any command run inside a lab (scripts, the built programs).
set(VANTOR_DISKLAB ${PROJECT_SOURCE_DIR}/tests/disklab/disklab)

function(_vantor_lab_properties name timeout labels)
  if(NOT timeout)
    set(timeout 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "lab;${labels}" TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "VANTOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};DISKLAB_REQUIRED=1")
endfunction()

function(vantor_lab_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;LAB_ARGS" ${ARGN})
  vantor_check_sources(${name} ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    vantor_test_process)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${VANTOR_DISKLAB} ${ARG_LAB_ARGS} -- $<TARGET_FILE:${name}>)
  _vantor_lab_properties(${name} "${ARG_TIMEOUT}" "${ARG_LABELS}")
endfunction()

function(vantor_lab_command name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LAB_ARGS;COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${VANTOR_DISKLAB} ${ARG_LAB_ARGS} -- ${ARG_COMMAND})
  _vantor_lab_properties(${name} "${ARG_TIMEOUT}" "${ARG_LABELS}")
endfunction()
