# The replicator's listener over one blank lab disk.
vantor_lab_test(e2e_${stem} SOURCES ${src} DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M LABELS e2e TIMEOUT 120)
if(VANTOR_E2E_PROGRAMS)
  add_dependencies(e2e_${stem} ${VANTOR_E2E_PROGRAMS})
endif()
