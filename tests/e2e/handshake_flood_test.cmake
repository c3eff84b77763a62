# Both services under a flood of unauthenticated connections, in the lab
# (one small disk for each to serve).
vantor_lab_test(e2e_handshake_flood_test SOURCES handshake_flood_test.cc
  DEPS ${VANTOR_E2E_DEPS}
  LAB_ARGS --disk sdb:4M
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_handshake_flood_test ${VANTOR_E2E_PROGRAMS})
