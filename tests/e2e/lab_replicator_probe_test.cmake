# The replicator program over lab disks: sdb blank, sdc with ext4 and vfat
# partitions, sdd with a mounted partition.
vantor_lab_test(e2e_${stem} SOURCES ${src} DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:32M --disk sdc:32M:gpt:ext4@8M,vfat --disk sdd:32M:mbr:ext4 --mount sdd1
  LABELS e2e TIMEOUT 120)
if(VANTOR_E2E_PROGRAMS)
  add_dependencies(e2e_${stem} ${VANTOR_E2E_PROGRAMS})
endif()
