# The /dev watcher.
vantor_test(replicator_watcher_test SOURCES tests/watcher_test.cc
  DEPS replicator_worker LABELS unit concurrency)
vantor_lab_test(replicator_watcher_lab_test SOURCES tests/watcher_lab_test.cc
  DEPS replicator_worker
  LAB_ARGS --disk sdb:16M
  TIMEOUT 120)
