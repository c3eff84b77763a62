# Bad input that must stay harmless, against both services: sdb and sdc for
# the writer, sdd read by the replicator.
vantor_lab_test(e2e_lab_bad_input_test SOURCES lab_bad_input_test.cc writer_client.h
  DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB PkgConfig::XXHASH
  LAB_ARGS --disk sdb:8M --disk sdc:8M --disk sdd:4M LABELS e2e TIMEOUT 300)
add_dependencies(e2e_lab_bad_input_test ${VANTOR_E2E_PROGRAMS})
