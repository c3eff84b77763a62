# initRegistry in process, against lab disks: sdb blank, sdc with an ext4
# partition, sdd with a mounted one.
vantor_lab_test(e2e_lab_init_registry_test
  SOURCES lab_init_registry_test.cc
          ${PROJECT_SOURCE_DIR}/vantor-replicator/cmd/replicator/init_registry.cc
  DEPS replicator_storage replicator_worker
  LAB_ARGS --disk sdb:32M --disk sdc:32M:gpt:ext4 --disk sdd:32M:mbr:ext4 --mount sdd1
  LABELS e2e concurrency TIMEOUT 120)
