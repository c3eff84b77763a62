# What each service offers in TLS, suite by suite, to the openssl client;
# the replicator needs a lab disk to start.
vantor_lab_test(e2e_tls_offer_test SOURCES tls_offer_test.cc DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M LABELS e2e TIMEOUT 300)
add_dependencies(e2e_tls_offer_test ${VANTOR_E2E_PROGRAMS})
