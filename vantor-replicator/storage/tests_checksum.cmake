# Checksumming runs and the chunk buffer pool.
vantor_test(replicator_storage_checksum_test SOURCES checksum_test.cc
  DEPS replicator_storage replicator_worker OpenSSL::Crypto PkgConfig::XXHASH LABELS unit)
vantor_test(replicator_storage_checksum_concurrency_test SOURCES checksum_concurrency_test.cc
  DEPS replicator_storage replicator_worker LABELS unit concurrency)
vantor_lab_test(replicator_storage_checksum_lab_test SOURCES checksum_lab_test.cc
  DEPS replicator_storage replicator_worker OpenSSL::Crypto PkgConfig::XXHASH
  LAB_ARGS --disk sdb:3M --disk sdc:3146240 --disk sdd:64K --disk sde:2M:sector=4096
           --disk sdv:4M --disk sds:4M
  TIMEOUT 120)
