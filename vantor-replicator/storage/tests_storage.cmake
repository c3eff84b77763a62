# Volume record, publication and JSON form.
vantor_test(replicator_storage_volume_test SOURCES storage_test.cc DEPS replicator_storage)
