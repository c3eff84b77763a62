# Minute-long writer behaviours: the 30-second flush and the 60-second bound
# on a stalled request body.
vantor_lab_test(e2e_${stem} SOURCES ${src} DEPS ${VANTOR_E2E_DEPS} ZLIB::ZLIB
  LAB_ARGS --disk sdb:8M --disk sdc:8M --disk sdd:8M
  LABELS e2e slow TIMEOUT 300)
if(VANTOR_E2E_PROGRAMS)
  add_dependencies(e2e_${stem} ${VANTOR_E2E_PROGRAMS})
endif()
