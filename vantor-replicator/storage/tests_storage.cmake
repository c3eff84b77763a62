# Volume record, publication and JSON form.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/storage_test.cc)
  vantor_test(replicator_storage_volume_test SOURCES storage_test.cc DEPS replicator_storage)
endif()
