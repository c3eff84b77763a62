# The volume registry.
vantor_test(replicator_storage_registry_test SOURCES registry_test.cc DEPS replicator_storage)
vantor_test(replicator_storage_registry_concurrency_test SOURCES registry_concurrency_test.cc
  DEPS replicator_storage LABELS unit concurrency)
