# Hashing workers and the chunking loop.
vantor_test(replicator_worker_test SOURCES tests/worker_test.cc
  DEPS replicator_worker OpenSSL::Crypto PkgConfig::XXHASH LABELS unit concurrency)
vantor_test(replicator_worker_init_test SOURCES tests/init_workers_test.cc
  DEPS replicator_worker LABELS unit)
