# The replicator's listener over lab disks: sdb blank, sdc with a mounted
# partition.
vantor_lab_test(e2e_lab_replicator_serve_test SOURCES lab_replicator_serve_test.cc DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M --disk sdc:16M:mbr:ext4 --mount sdc1 LABELS e2e TIMEOUT 120)
add_dependencies(e2e_lab_replicator_serve_test ${VANTOR_E2E_PROGRAMS})
