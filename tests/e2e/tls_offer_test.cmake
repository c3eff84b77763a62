# What each service offers in TLS, suite by suite, to the openssl client;
# the replicator needs a lab disk to start.
vantor_lab_test(e2e_${stem} SOURCES ${src} DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M LABELS e2e TIMEOUT 300)
if(VANTOR_E2E_PROGRAMS)
  add_dependencies(e2e_${stem} ${VANTOR_E2E_PROGRAMS})
endif()
