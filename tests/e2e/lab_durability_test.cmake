# The order of flushes, answers and journal lines, seen under strace: a copy
# of sdb to sdc by vantor-sync, then one durable write of its own to sdc.
vantor_lab_test(e2e_lab_durability_test SOURCES lab_durability_test.cc DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:8M --disk sdc:8M LABELS e2e TIMEOUT 300)
add_dependencies(e2e_lab_durability_test ${VANTOR_E2E_PROGRAMS} vantor-sync)
