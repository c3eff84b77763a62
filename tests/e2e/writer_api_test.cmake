# The writer's API against lab disks: sdb and sdc blank, sdd with a mounted
# partition, a character device, a directory and a second name for sdb.
vantor_lab_test(e2e_writer_api_test SOURCES writer_api_test.cc writer_client.h DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB
  LAB_ARGS --disk sdb:8M --disk sdc:8M --disk sdd:32M:mbr:ext4 --mount sdd1
           --chardev mem --chardev kmsg --dir block --link disk0:sdb
  LABELS e2e concurrency TIMEOUT 300)
add_dependencies(e2e_writer_api_test ${VANTOR_E2E_PROGRAMS})
