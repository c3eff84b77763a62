# State file and change detection. Large files are decoded on several
# threads, hence the concurrency label.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/state_test.cc)
  vantor_test(replicator_storage_state_test SOURCES state_test.cc DEPS replicator_storage
    LABELS unit concurrency)
endif()
