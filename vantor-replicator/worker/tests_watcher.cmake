# The /dev watcher (it links the probe, so only once the probe is built).
if(EXISTS ${PROJECT_SOURCE_DIR}/vantor-replicator/storage/util.cc)
  vantor_test(replicator_watcher_test SOURCES tests/watcher_test.cc
    DEPS replicator_worker LABELS unit concurrency)
  vantor_lab_test(replicator_watcher_lab_test SOURCES tests/watcher_lab_test.cc
    DEPS replicator_worker
    LAB_ARGS --disk sdb:16M
    TIMEOUT 120)
endif()
