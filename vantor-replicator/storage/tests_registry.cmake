# The volume registry.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/registry_test.cc)
  vantor_test(replicator_storage_registry_test SOURCES registry_test.cc DEPS replicator_storage)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/registry_concurrency_test.cc)
  vantor_test(replicator_storage_registry_concurrency_test SOURCES registry_concurrency_test.cc
    DEPS replicator_storage LABELS unit concurrency)
endif()
