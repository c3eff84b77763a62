#!/bin/bash
# Checks of the disk lab itself: what it builds inside, and that it leaves
# nothing behind (loop devices, files) on every way out. Run as root.
set -uo pipefail
LAB=$(dirname "$(readlink -f "$0")")/disklab
[[ $(id -u) == 0 ]] || { echo "needs root" >&2; exit 77; }

fails=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}

base=$(mktemp -d /tmp/disklab-selftest.XXXXXX)
loop_log=$(mktemp /tmp/disklab-selftest-loops.XXXXXX)
trap 'rm -rf "$base" "$loop_log"' EXIT
export DISKLAB_TMPDIR=$base DISKLAB_LOOP_LOG=$loop_log

# No lab directory, no loop device backed by one, no stale partitions on a
# loop device these labs took (other labs on the machine, and labs killed
# there earlier, hold others: theirs are not ours to judge).
leftovers() {
  [[ -z $(ls -A "$base") ]] || return 1
  ! losetup -n -O BACK-FILE 2>/dev/null | grep -q "$base/" || return 1
  local l
  for l in $(sort -u "$loop_log"); do
    l=/sys/block/${l##*/}
    [[ -e $l/loop/backing_file ]] && continue  # attached again, by another lab
    compgen -G "$l/${l##*/}p*" >/dev/null && { echo "stale partitions on ${l##*/}"; return 1; }
  done
  return 0
}

# 1. The layout inside, checked from a script run in the lab.
inside=$(cat <<'EOF'
set -u
bad=0
t() { if eval "$1"; then :; else echo "inside FAIL: $1"; bad=1; fi; }
t '[[ -b /dev/sdb && -b /dev/sdc && -b /dev/sdc1 && -b /dev/sdc2 && -b /dev/sdc10 ]]'
t '[[ -c /dev/null && -c /dev/zero && -c /dev/urandom && -c /dev/ch0 && -d /dev/emptydir && -L /dev/cdrom ]]'
t '[[ $(cat /sys/block/sdb/size) == 131072 ]]'
t '[[ $(cat /sys/block/sdb/queue/logical_block_size) == 4096 ]]'
t '[[ $(cat /sys/block/sdb/alignment_offset) == 3072 ]]'
t '[[ $(cat /sys/block/sdd/removable) == 1 && $(cat /sys/block/sdc/removable) == 0 ]]'
t '[[ -d /sys/devices/virtual/block/zram0 && -d /sys/block/zram0 && ! -e /sys/devices/virtual/block/sdc ]]'
t '[[ -f /sys/block/sdc/sdc1/partition && $(cat /sys/block/sdc/sdc1/start) == 2048 ]]'
t 'grep -qx DEVNAME=sdc10 /sys/block/sdc/sdc10/uevent'
t '[[ $(stat -c %t:%T /dev/sdc) == $(printf "%x:%x" $(tr : " " </sys/block/sdc/dev)) ]]'
t '[[ $(blkid -o value -s UUID /dev/sdc1) == $(cat /dev/.disklab/sdc1.uuid) ]]'
t '[[ $(blkid -o value -s TYPE /dev/sdc2) == vfat && $(cat /dev/.disklab/sdc2.fs) == vfat ]]'
t 'blkid -o export /dev/sdc3 | grep -q ^PARTUUID='
t '[[ -f $(cat /dev/.disklab/sdc.backing) && $(stat -c %s $(cat /dev/.disklab/sdc.backing)) == 134217728 ]]'
t 'grep -q "^/dev/sdc1 " /proc/mounts'
t 'grep -q "^/dev/mapper/vg-data " /proc/mounts && [[ $(readlink -f /dev/mapper/vg-data) == /dev/dm-0 ]]'
t '[[ -L /sys/block/dm-0/slaves/sdc3 && -L /sys/block/sdc/sdc3/holders/dm-0 ]]'
t '! grep -q "^/dev/vda " /proc/mounts || true'
t '[[ ! -e /dev/vda && ! -e /sys/block/vda ]]'
# a disk added and removed while the lab runs
t '$DISKLAB add sdy:32M:mbr:ext4 && [[ -b /dev/sdy1 && -d /sys/block/sdy/sdy1 ]]'
t '[[ $(blkid -o value -s TYPE /dev/sdy1) == ext4 ]]'
t '$DISKLAB remove sdy && [[ ! -e /dev/sdy && ! -e /dev/sdy1 && ! -e /sys/block/sdy ]]'
t '! $DISKLAB add sdb:8M 2>/dev/null'
# the udevadm stand-in: settle waits while the lab holds its lock
t 'udevadm settle'
t 'h=$DISKLAB_DIR/held; (exec 8>"$DISKLAB_DIR/settle.lock"; flock 8; : >"$h"; sleep 1) & for _ in $(seq 500); do [[ -e $h ]] && break; sleep 0.01; done; s=$(date +%s%N); udevadm settle; e=$(date +%s%N); wait; rm -f "$h"; (( (e - s) / 1000000 >= 400 ))'
# without the /sys/dev/block links blkid knows nothing of an empty partition
t '$DISKLAB add sdu:16M:gpt:none:links=0 && ! blkid -o export /dev/sdu1 >/dev/null'
exit $bad
EOF
)
out=$("$LAB" --disk sdb:64M:sector=4096:align=3072 \
  --disk sdc:128M:gpt:ext4@16M,vfat@40M,ext4@8M,none*7 \
  --removable sdd:16M --virtual zram0:16M \
  --dm dm-0:sdc3:vg-data --mount sdc1 --mount mapper/vg-data \
  --chardev ch0 --dir emptydir --link cdrom:sdb -- bash -c "$inside" 2>&1)
rc=$?
[[ -n $out ]] && echo "$out"
check "lab layout as asked" test $rc -eq 0
check "nothing left after a normal exit" leftovers

"$LAB" --no-udevadm --disk sdb:8M -- sh -c '! command -v udevadm >/dev/null'
check "no udevadm with --no-udevadm" test $? -eq 0

# 2. The command's exit status is the lab's.
"$LAB" --disk sdb:8M -- sh -c 'exit 7'
check "exit status passed through" test $? -eq 7
check "nothing left after a failing command" leftovers

# background_lab [VAR=VALUE...]: a lab with a mounted disk whose command
# (sleep 60) has started when this returns; $pid is the lab's.
background_lab() {
  local ready=$base/ready
  rm -f "$ready"
  env "$@" "$LAB" --disk sdb:16M:gpt:ext4 --mount sdb1 -- sh -c ': >"$1"; exec sleep 60' sh "$ready" &
  pid=$!
  for _ in $(seq 300); do [[ -e $ready ]] && break; sleep 0.1; done
  rm -f "$ready"
}

# 3. SIGTERM while the command runs (a service in the background).
background_lab
kill -TERM "$pid"
wait "$pid"
check "SIGTERM ends the lab (status 143)" test $? -eq 143
check "nothing left after SIGTERM" leftovers

# 4. A service left running in the background by the command is ended with
# the lab, so its mounts do not outlive it.
"$LAB" --disk sdb:16M:gpt:ext4 --mount sdb1 -- sh -c 'sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$DISKLAB_DIR/../straggler"'
check "lab with a straggler ends" test $? -eq 0
straggler=$(cat "$base/straggler" 2>/dev/null); rm -f "$base/straggler"
gone() {  # no such process, or only a zombie waiting for its reaper
  [[ -n $1 ]] && { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
}
check "straggler ended" gone "$straggler"
check "nothing left after a straggler" leftovers

# 5. A lab killed with SIGKILL: its guard tears it down; without the guard
# it leaves its disks, which "disklab cleanup" removes.
background_lab
kill -KILL "$pid"
wait "$pid" 2>/dev/null
# The guard notices within a second, then ends the command and detaches the
# disks: some 8 s here, more on a loaded machine.
for _ in $(seq 600); do leftovers >/dev/null && break; sleep 0.1; done
check "nothing left after SIGKILL (the guard)" leftovers

background_lab DISKLAB_GUARD=0
kill -KILL "$pid"
wait "$pid" 2>/dev/null
check "SIGKILL leaves the loop device" bash -c "losetup -n -O BACK-FILE | grep -q '$base/'"
"$LAB" cleanup >/dev/null
check "nothing left after cleanup" leftovers

# 6. A setup failure after some disks exist.
"$LAB" --disk sdb:16M --disk sdc:16M:gpt:ext4 --mount nosuch1 -- true 2>/dev/null
check "setup failure reported" test $? -ne 0
check "nothing left after a setup failure" leftovers

# 7. Options from a file.
printf '# disks\n--disk sdb:8M\n--dir emptydir --link cdrom:sdb\n' >"$base/spec"
"$LAB" --spec "$base/spec" -- sh -c '[ -b /dev/sdb ] && [ -d /dev/emptydir ] && [ -L /dev/cdrom ]'
check "options from a spec file" test $? -eq 0
rm -f "$base/spec"

# 8. Bad arguments.
"$LAB" --disk 'a/b:16M' -- true 2>/dev/null
check "path-like disk name refused" test $? -ne 0
check "nothing left after refused arguments" leftovers

((fails == 0)) && echo "all lab checks passed"
exit $((fails > 0))
