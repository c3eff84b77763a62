# The writer's read side against lab disks: sdb and sdc small, sde of 1 GiB
# (sparse) for the memory bound of hashing a whole disk (measured only without
# sanitizers). Under ThreadSanitizer too: the hashing pool serves HTTP handlers.
vantor_lab_test(e2e_writer_checksums_test SOURCES writer_checksums_test.cc writer_client.h
  DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB PkgConfig::XXHASH
  LAB_ARGS --disk sdb:8M --disk sdc:8M --disk sde:1G
  LABELS e2e concurrency TIMEOUT 300)
add_dependencies(e2e_writer_checksums_test ${VANTOR_E2E_PROGRAMS})
