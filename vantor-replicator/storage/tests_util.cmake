# Block device probing: parsers and readers on ordinary files (unit), and the
# whole probe against loop-backed disks in the disk lab (lab).
vantor_test(replicator_storage_util_test SOURCES util_test.cc
  DEPS replicator_storage LABELS unit)
vantor_lab_test(replicator_storage_probe_lab_test SOURCES util_lab_test.cc
  DEPS replicator_storage
  LAB_ARGS
    --disk sdb:64M
    --disk sdc:128M:gpt:ext4@16M,vfat@40M,none*8
    --disk sdd:32M:mbr:ext4 --mount sdd1
    --disk sde:32M:gpt:none,ext4 --dm dm-0:sde2:vg-data --mount mapper/vg-data
    --disk sdf:64M:gpt:ext4:sector=4096:align=3072
    --disk sdg:32M:ext4 --mount sdg
    --disk sdh:10M
    --removable sr0:8M --disk loop7:8M --removable loop6:8M --virtual zram0:8M
    --chardev ttyS9:4:73 --dir emptydir --link cdrom:sdb
  TIMEOUT 120)
