# The replicator's API against lab disks: sdb for the data, sdc with a
# mounted partition (left out by default), sdd whose node a test removes.
vantor_lab_test(e2e_replicator_api_test SOURCES replicator_api_test.cc DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB
  LAB_ARGS --disk sdb:5M --disk sdc:16M:mbr:ext4 --mount sdc1 --disk sdd:1M
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_replicator_api_test ${VANTOR_E2E_PROGRAMS})
