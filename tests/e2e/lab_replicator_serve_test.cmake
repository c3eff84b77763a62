# The replicator's listener over lab disks: sdb blank, sdc with a mounted
# partition.
vantor_lab_test(e2e_${stem} SOURCES ${src} DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M --disk sdc:16M:mbr:ext4 --mount sdc1 LABELS e2e TIMEOUT 120)
if(VANTOR_E2E_PROGRAMS)
  add_dependencies(e2e_${stem} ${VANTOR_E2E_PROGRAMS})
endif()
