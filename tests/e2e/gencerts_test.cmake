# gencerts_test: also needs the services' TLS context for its HTTPS responder.
vantor_test(e2e_${stem} SOURCES ${src} DEPS ${VANTOR_E2E_DEPS} platform_tls LABELS e2e TIMEOUT 300)
if(VANTOR_E2E_PROGRAMS)
  add_dependencies(e2e_${stem} ${VANTOR_E2E_PROGRAMS})
endif()
