# The replicator program over lab disks: sdb blank, sdc with ext4 and vfat
# partitions, sdd with a mounted partition.
vantor_lab_test(e2e_lab_replicator_probe_test SOURCES lab_replicator_probe_test.cc DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:32M --disk sdc:32M:gpt:ext4@8M,vfat --disk sdd:32M:mbr:ext4 --mount sdd1
  LABELS e2e TIMEOUT 120)
add_dependencies(e2e_lab_replicator_probe_test ${VANTOR_E2E_PROGRAMS})
