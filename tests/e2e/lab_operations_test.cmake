# What an operator sets and sees, against lab disks: the allow-lists of both
# services, their logs, readiness and metrics (sdb, sdc blank; sdd with a
# partition sdd1).
vantor_lab_test(e2e_lab_operations_test SOURCES lab_operations_test.cc DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M --disk sdc:4M --disk sdd:8M:mbr
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_lab_operations_test ${VANTOR_E2E_PROGRAMS})
