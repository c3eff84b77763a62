# Checksummed writes against lab disks: sdb and sdc blank, sde large enough
# for a write of the full 64 MiB bound.
vantor_lab_test(e2e_writer_verify_test SOURCES writer_verify_test.cc writer_client.h DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB PkgConfig::XXHASH
  LAB_ARGS --disk sdb:8M --disk sdc:8M --disk sde:72M
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_writer_verify_test ${VANTOR_E2E_PROGRAMS})
