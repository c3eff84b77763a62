# vantor-sync between the two services on lab disks: sdb -> sdc for most
# cases, sdd -> sde beside it for two disks at once, sdf (grown by a test)
# -> sdg.
vantor_lab_test(e2e_sync_replicate_test SOURCES sync_replicate_test.cc
  DEPS ${VANTOR_E2E_DEPS} PkgConfig::SIMDJSON
  LAB_ARGS --disk sdb:16M --disk sdc:16M --disk sdd:8M --disk sde:8M --disk sdf:6M --disk sdg:12M
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_sync_replicate_test ${VANTOR_E2E_PROGRAMS} vantor-sync)
