# The writer's early answers over HTTP/2 against lab disks: sdb and sdc blank.
vantor_lab_test(e2e_writer_early_answer_test SOURCES writer_early_answer_test.cc DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:8M --disk sdc:8M
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_writer_early_answer_test ${VANTOR_E2E_PROGRAMS})
