# vantor-sync's plan against what the destination holds: sdb -> sdc for most
# cases, sdd (smaller) and sdf (larger) as destinations of sdb, sdd -> sde
# beside sdb -> sdc for two disks at once, sdh -> sdi for 100 MiB chunks.
vantor_lab_test(e2e_sync_converge_test SOURCES sync_converge_test.cc
  DEPS ${VANTOR_E2E_DEPS} PkgConfig::SIMDJSON
  LAB_ARGS --disk sdb:16M --disk sdc:16M --disk sdd:8M --disk sde:8M --disk sdf:20M
           --disk sdh:112M --disk sdi:112M
  LABELS e2e TIMEOUT 300)
add_dependencies(e2e_sync_converge_test ${VANTOR_E2E_PROGRAMS} vantor-sync)
