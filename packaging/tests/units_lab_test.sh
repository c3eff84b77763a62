#!/usr/bin/env bash
# The services started from their systemd units' own command lines, inside
# the disk lab, under as much of the units' sandbox as can be built without
# systemd (which is not PID 1 here, so there is no systemd-run):
#   - ExecStart is read from the unit, with the unit's Environment= defaults
#     and the packaged /etc/default file (plus a free port) substituted;
#   - /etc and /usr/sbin are overlays private to this test's mount namespace,
#     holding /etc/vantor (certificates from gen-certs), the option files and
#     the programs of this build at /usr/sbin, so the command line is used
#     unchanged;
#   - each service runs in a mount namespace of its own where every file
#     system but /dev, /proc and /sys is read-only (ProtectSystem=strict),
#     /tmp and /var/tmp are empty (PrivateTmp) and /home, /root are hidden
#     (ProtectHome), with no capability at all (CapabilityBoundingSet=) and
#     no_new_privs (NoNewPrivileges), as setpriv sets them.
# Not emulated: DeviceAllow (a device cgroup), RestrictAddressFamilies and
# SystemCallFilter (seccomp); systemd-analyze verify checks their syntax.
#
# The replicator must list the lab's disks and serve their bytes; the writer
# must write a disk and stop in order on SIGTERM.
set -euo pipefail

src=${VANTOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
bin=${VANTOR_BIN_DIR:?VANTOR_BIN_DIR must name the bin directory of the build}

if [[ ! -e /dev/.disklab/marker || -z "${DISKLAB_DIR:-}" ]]; then
  echo "units_lab_test: not inside the disk lab" >&2
  exit 1
fi
for tool in unshare setpriv curl jq mount; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed" >&2; exit 77; }
done

# A mount namespace of this test's own, inside the lab's.
if [[ "${UNITS_LAB_INNER:-}" != 1 ]]; then
  UNITS_LAB_INNER=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

work=$DISKLAB_DIR/units
mkdir -p "$work"/{etc.up,etc.work,bin.up,bin.work,logs}
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# ---- /etc/vantor, /etc/default/vantor-* and /usr/sbin/<programs>, private
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc.up,workdir=$work/etc.work" /etc
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$work/bin.up,workdir=$work/bin.work" /usr/sbin
install -m 0755 "$bin/replicator" "$bin/vantor-writer" /usr/sbin/
mkdir -p /etc/vantor
/usr/sbin/replicator gen-certs -output-dir /etc/vantor
chmod 0600 /etc/vantor/srv-key.pem

# A port nothing listens on, below the ephemeral range (32768 and up), so
# that no client connection on the machine holds it when the service binds.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12768))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
rep_port=$(free_port)
wri_port=$(free_port)
while [[ "$wri_port" == "$rep_port" ]]; do wri_port=$(free_port); done
# The packaged option files, as an operator edits them: a port of our own
# (the defaults may be taken by other tests on this machine).
cp "$src/packaging/default/vantor-replicator" /etc/default/vantor-replicator
echo "VANTOR_LISTEN_PORT=$rep_port" >>/etc/default/vantor-replicator
cp "$src/packaging/default/vantor-writer" /etc/default/vantor-writer
echo "VANTOR_LISTEN_PORT=$wri_port" >>/etc/default/vantor-writer

# unit_argv UNIT: prints ExecStart's arguments, one a line, the way systemd
# builds them: Environment= first, then EnvironmentFile=, "${NAME}" replaced
# by the value as one argument, "$NAME" split at blanks.
unit_argv() {
  local unit=$1 line key value word out blank_or_comment='^[[:space:]]*(#|$)'
  declare -A env=()
  while IFS= read -r line; do
    case $line in
      Environment=*)
        for word in ${line#Environment=}; do env[${word%%=*}]=${word#*=}; done ;;
      EnvironmentFile=*)
        local file=${line#EnvironmentFile=}
        file=${file#-}
        [[ -f "$file" ]] || continue
        while IFS= read -r l; do
          [[ "$l" =~ $blank_or_comment ]] && continue
          key=${l%%=*}; value=${l#*=}
          value=${value#\"}; value=${value%\"}
          env[$key]=$value
        done <"$file" ;;
    esac
  done <"$unit"
  line=$(sed -n 's/^ExecStart=//p' "$unit")
  if [[ "$line" == *[\"\'\\]* ]]; then
    echo "units_lab_test: $unit: quoting in ExecStart is not understood here" >&2
    return 1
  fi
  for word in $line; do
    out=$word
    while [[ "$out" =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      key=${BASH_REMATCH[1]}
      out=${out/"\${$key}"/${env[$key]:-}}
    done
    if [[ "$out" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      for w in ${env[${BASH_REMATCH[1]}]:-}; do printf '%s\n' "$w"; done
    else
      printf '%s\n' "$out"
    fi
  done
}

# Under strace (when it is installed and the programs are not built with a
# sanitizer, whose run-time makes calls of its own) every system call and
# socket family the services use is compared with the unit's
# SystemCallFilter= and RestrictAddressFamilies=.
trace=0
if command -v strace >/dev/null && command -v systemd-analyze >/dev/null && [[ -z "${VANTOR_SANITIZE:-}" ]]; then
  trace=1
else
  echo "units_lab_test: system calls not compared with the units' filters (no strace or systemd-analyze, or a sanitizer build)" >&2
fi

# sandboxed UNIT LOG_PREFIX: starts the unit's command line under the
# emulated sandbox in the background; sets svc_pid (the service) and
# wait_pid (what to wait for: the service, or strace around it).
sandboxed() {
  local unit=$1 logs=$2
  mapfile -t argv < <(unit_argv "$unit")
  printf '%s: %s\n' "$(basename "$unit")" "${argv[*]}" >&2
  local wrap=()
  if ((trace)); then wrap=(strace -f -qq -o /dev/fd/3 --); fi
  unshare --mount --propagation private -- bash -c '
    set -e
    # PrivateTmp, ProtectHome
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    for d in /home /root /run/user; do
      if [[ -d $d ]]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$d"; fi
    done
    # ProtectSystem=strict: every mount read-only but the API file systems
    # (and the private /tmp).
    while read -r mp; do
      case $mp in /dev|/dev/*|/proc|/proc/*|/sys|/sys/*|/tmp|/var/tmp) continue ;; esac
      mount -o remount,bind,ro "$mp" 2>/dev/null || true
    done < <(awk "{ print \$5 }" /proc/self/mountinfo | sed "s/\\\\040/ /g")
    if touch /etc/.units-lab-probe 2>/dev/null || touch /usr/.units-lab-probe 2>/dev/null; then
      echo "units_lab_test: the file system is still writable" >&2
      exit 3
    fi
    exec "$@"
  ' sandbox "${wrap[@]}" setpriv --no-new-privs --bounding-set=-all --inh-caps=-all --ambient-caps=-all \
    -- "${argv[@]}" >"$logs.requests.log" 2>"$logs.log" 3>"$logs.strace" &
  wait_pid=$!
  svc_pid=$wait_pid
  if ((trace)); then  # the service is strace's child
    # Until the sandbox's shell has become strace (exec), its children are
    # the mount and probe commands of the set-up, not the service.
    svc_pid=""
    for _ in $(seq 1 600); do  # 30 s at most
      if [[ $(cat "/proc/$wait_pid/comm" 2>/dev/null) == strace ]]; then
        svc_pid=$(awk -v p="$wait_pid" '$1 == "PPid:" && $2 == p { split(FILENAME, f, "/"); print f[3]; exit }' \
          /proc/[0-9]*/status 2>/dev/null || true)
      fi
      [[ -n "$svc_pid" ]] && break
      sleep 0.05
    done
    [[ -n "$svc_pid" ]] || svc_pid=$wait_pid
  fi
}

# expand_filter SET...: the system calls of the named sets and calls.
expand_filter() {
  local s
  for s in "$@"; do
    if [[ "$s" == @* ]]; then
      expand_filter $(systemd-analyze syscall-filter --no-pager "$s" | awk 'NR > 1 && $1 !~ /^#/ { print $1 }')
    else
      echo "$s"
    fi
  done
}

# check_syscalls NAME UNIT TRACE PROGRAM: what PROGRAM (and its children)
# called after its execve must pass the unit's filters.
check_syscalls() {
  local name=$1 unit=$2 tr=$3 program=$4 allow=() deny=() line
  ((trace)) || return 0
  while IFS= read -r line; do
    line=${line#SystemCallFilter=}
    if [[ "$line" == "~"* ]]; then deny+=(${line#"~"}); else allow+=($line); fi
  done < <(grep '^SystemCallFilter=' "$unit")
  expand_filter "${allow[@]}" | sort -u >"$tr.allow"
  expand_filter "${deny[@]}" | sort -u >"$tr.deny"
  comm -23 "$tr.allow" "$tr.deny" >"$tr.allowed"
  awk -v p="$program" 'index($0, "execve(\"" p "\"") { on = 1 } on' "$tr" >"$tr.after"
  # strace names a call it caught with a negative number (a thread stopped
  # while the kernel was restarting an interrupted call: -512) syscall_0xfff...;
  # no such call exists and the filter never sees one, so it is left out.
  sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p; s/^[0-9]* *<\.\.\. \([a-z_0-9]*\) resumed>.*/\1/p' "$tr.after" |
    { grep -v '^syscall_0xfffffff' || true; } | sort -u >"$tr.used"
  [[ -s "$tr.used" ]] || { fail "$name: no system call traced"; return; }
  local outside
  outside=$(comm -23 "$tr.used" "$tr.allowed" | tr '\n' ' ')
  [[ -z "$outside" ]] || fail "$name calls what its unit filters out: $outside"
  local families allowed_families
  families=$(grep -o 'socket(AF_[A-Z0-9]*' "$tr.after" | sed 's/socket(//' | sort -u | tr '\n' ' ')
  allowed_families=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit") "
  for f in $families; do
    [[ "$allowed_families" == *" $f "* ]] || fail "$name opens $f sockets, which its unit refuses"
  done
  echo "$name: $(wc -l <"$tr.used") system calls, socket families ${families:-none}: within the unit's filters" >&2
}

curl_tls=(--silent --show-error --cacert /etc/vantor/ca-cert.pem --cert /etc/vantor/client-cert.pem
  --key /etc/vantor/client-key.pem)
rep_pid="" wri_pid="" rep_wait="" wri_wait=""
stop_all() {
  for p in $rep_pid $wri_pid; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $rep_wait $wri_wait; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

wait_up() {  # wait_up URL PID LOG
  for _ in $(seq 1 150); do
    if curl "${curl_tls[@]}" -o /dev/null "$1" 2>/dev/null; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then break; fi
    sleep 0.1
  done
  fail "service at $1 did not come up: $(cat "$3")"
  return 1
}

# The sandbox the service really runs in.
check_confined() {  # check_confined NAME PID
  local caps
  caps=$(grep -E '^(CapEff|CapPrm|CapBnd|NoNewPrivs):' "/proc/$2/status" | tr -s '\t' ' ' | tr '\n' ' ')
  [[ "$caps" == "CapPrm: 0000000000000000 CapEff: 0000000000000000 CapBnd: 0000000000000000 NoNewPrivs: 1 " ]] ||
    fail "$1 does not run confined: $caps"
}

# Known bytes on the source disk.
head -c 1048576 /dev/urandom >"$work/src.bin"
dd if="$work/src.bin" of=/dev/sdb bs=1M conv=fsync status=none

# ---- the replicator: lists the disks and serves their bytes
sandboxed "$src/packaging/systemd/vantor-replicator.service" "$work/logs/replicator"
rep_pid=$svc_pid rep_wait=$wait_pid
rep=https://localhost:$rep_port
if wait_up "$rep/api/v1/dev?brief=true" "$rep_wait" "$work/logs/replicator.log"; then
  check_confined replicator "$rep_pid"
  names=$(curl "${curl_tls[@]}" "$rep/api/v1/dev?brief=true" | jq -r '[.[]."device-name"] | sort | join(" ")')
  [[ "$names" == "sdb sdc" ]] || fail "replicator lists \"$names\", not \"sdb sdc\""
  curl "${curl_tls[@]}" -H 'Range: bytes=4096-1052671' -o "$work/read.bin" "$rep/device/sdb"
  if ! cmp -s <(tail -c +4097 "$work/src.bin"; head -c 4096 /dev/zero) "$work/read.bin"; then
    fail "replicator's bytes 4096-1052671 of sdb differ from the disk's"
  fi
  # The checksumming run reads every disk through the sandbox too.
  status=""
  for _ in $(seq 1 200); do
    status=$(curl "${curl_tls[@]}" "$rep/api/v1/dev/sdb?brief=true" | jq -r '"\(."checksum-status".status) \(."checksum-status".percentage)"')
    [[ "$status" == "idle 100" || "$status" == error* ]] && break
    sleep 0.1
  done
  [[ "$status" == "idle 100" ]] || fail "checksumming sdb ended as \"$status\""
  chunks=$(curl "${curl_tls[@]}" "$rep/api/v1/dev/sdb/chunks" | jq length)
  [[ "$chunks" == 7 ]] || fail "sdb has $chunks chunks, not 7 of 10 MiB"
fi
kill -TERM "$rep_pid"
wait "$rep_wait" 2>/dev/null || true
rep_pid="" rep_wait=""
check_syscalls replicator "$src/packaging/systemd/vantor-replicator.service" "$work/logs/replicator.strace" \
  /usr/sbin/replicator

# ---- again with options from the option file: the variables reach the flags,
# and a watched /dev adds and removes a disk (udevadm, blkid under the sandbox)
cat >>/etc/default/vantor-replicator <<'OPTS'
VANTOR_CHUNK_SIZE=4194304
VANTOR_HASH_METHOD=xxhash
VANTOR_WATCH_DEVICES=true
VANTOR_DISKS=sdb,sdy
OPTS
sandboxed "$src/packaging/systemd/vantor-replicator.service" "$work/logs/replicator2"
rep_pid=$svc_pid rep_wait=$wait_pid
disks() { curl "${curl_tls[@]}" "$rep/api/v1/dev?brief=true" | jq -r '[.[]."device-name"] | sort | join(" ")'; }
if wait_up "$rep/api/v1/dev?brief=true" "$rep_wait" "$work/logs/replicator2.log"; then
  got=$(curl "${curl_tls[@]}" "$rep/api/v1/dev/sdb?brief=true" | jq -r '"\(."checksum-algorithm") \(."chunk-size")"')
  [[ "$got" == "xxhash 4194304" ]] || fail "with the option file's values sdb has \"$got\", not \"xxhash 4194304\""
  "$DISKLAB" add sdy:16M >/dev/null
  names=""
  for _ in $(seq 1 100); do names=$(disks); [[ "$names" == "sdb sdy" ]] && break; sleep 0.1; done
  [[ "$names" == "sdb sdy" ]] || fail "watching /dev with VANTOR_DISKS=sdb,sdy, the replicator lists \"$names\" after sdy came"
  "$DISKLAB" remove sdy >/dev/null
  for _ in $(seq 1 100); do names=$(disks); [[ "$names" == "sdb" ]] && break; sleep 0.1; done
  [[ "$names" == "sdb" ]] || fail "watching /dev, the replicator lists \"$names\" after sdy went"
fi
kill -TERM "$rep_pid"
wait "$rep_wait" 2>/dev/null || true
rep_pid="" rep_wait=""
check_syscalls "replicator watching /dev" "$src/packaging/systemd/vantor-replicator.service" \
  "$work/logs/replicator2.strace" /usr/sbin/replicator

# ---- the writer: writes a disk, then stops in order on SIGTERM
sandboxed "$src/packaging/systemd/vantor-writer.service" "$work/logs/writer"
wri_pid=$svc_pid wri_wait=$wait_pid
wri=https://localhost:$wri_port
if wait_up "$wri/api/v1/dev/none/release" "$wri_wait" "$work/logs/writer.log"; then
  check_confined writer "$wri_pid"
  tok=(-H "X-Client-Token: units-lab")
  code=$(curl "${curl_tls[@]}" "${tok[@]}" -o /dev/null -w '%{http_code}' "$wri/api/v1/dev/sdc/acquire")
  [[ "$code" == 200 ]] || fail "acquire sdc answered $code: $(cat "$work/logs/writer.log")"
  code=$(curl "${curl_tls[@]}" "${tok[@]}" -X POST -H 'X-Write-Offset: 2097152' --data-binary "@$work/src.bin" \
    -o "$work/write.body" -w '%{http_code}' "$wri/api/v1/dev/sdc")
  [[ "$code" == 200 ]] || fail "write to sdc answered $code: $(cat "$work/write.body")"
  code=$(curl "${curl_tls[@]}" "${tok[@]}" -o /dev/null -w '%{http_code}' "$wri/api/v1/dev/sdc/release")
  [[ "$code" == 200 ]] || fail "release sdc answered $code"
  if ! cmp -s "$work/src.bin" <(dd if=/dev/sdc bs=1M skip=2 count=1 status=none); then
    fail "sdc does not hold the bytes written at 2 MiB"
  fi
fi
kill -TERM "$wri_pid"
rc=0
wait "$wri_wait" || rc=$?
wri_pid="" wri_wait=""
check_syscalls writer "$src/packaging/systemd/vantor-writer.service" "$work/logs/writer.strace" \
  /usr/sbin/vantor-writer
[[ $rc -eq 0 ]] || fail "writer exited $rc after SIGTERM: $(cat "$work/logs/writer.log")"
grep -q 'shutting down writer worker' "$work/logs/writer.log" ||
  fail "writer did not shut down in order: $(cat "$work/logs/writer.log")"

if ((failures)); then
  echo "--- replicator log"; cat "$work/logs/replicator.log"
  echo "--- replicator log, second run"; cat "$work/logs/replicator2.log"
  echo "--- writer log"; cat "$work/logs/writer.log"
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "units in the lab: all checks passed"
