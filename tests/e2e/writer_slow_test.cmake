# Minute-long writer behaviours: the 30-second flush and the 60-second bound
# on a stalled request body.
vantor_lab_test(e2e_writer_slow_test SOURCES writer_slow_test.cc DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB
  LAB_ARGS --disk sdb:8M --disk sdc:8M --disk sdd:8M
  LABELS e2e slow TIMEOUT 300)
add_dependencies(e2e_writer_slow_test ${VANTOR_E2E_PROGRAMS})
