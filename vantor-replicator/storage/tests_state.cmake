# State file and change detection. Large files are decoded on several
# threads, hence the concurrency label.
vantor_test(replicator_storage_state_test SOURCES state_test.cc DEPS replicator_storage
  LABELS unit concurrency)
