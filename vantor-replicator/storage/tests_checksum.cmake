# Checksumming runs and the chunk buffer pool.
vantor_test(replicator_storage_checksum_test SOURCES checksum_test.cc
  DEPS replicator_storage replicator_worker OpenSSL::Crypto PkgConfig::XXHASH LABELS unit)
vantor_test(replicator_storage_checksum_concurrency_test SOURCES checksum_concurrency_test.cc
  DEPS replicator_storage replicator_worker LABELS unit concurrency)
