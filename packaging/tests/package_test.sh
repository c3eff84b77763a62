#!/usr/bin/env bash
# The Debian package, installed with dpkg into a fresh Debian root made of
# nothing but the package's dependency closure (the .deb files themselves,
# from apt's cache or apt's mirror): dpkg must accept its dependencies, the
# programs must run there, the files must be where the units and the manual
# pages say, man must show each page, and systemd-analyze must accept the
# units and rate their sandbox.
#
#   package_test.sh BUILD_DIR
#
# Exits 77 (skipped) when a tool it needs is missing, saying which.
set -euo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
src=${VANTOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# .deb files fetched from the mirror stay here between runs.
debcache=$build/packaging/debcache

skip() { echo "SKIPPED: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
failures=0

[[ $(id -u) -eq 0 ]] || skip "needs root (dpkg --root and chroot)"
for tool in cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps chroot man lexgrog systemd-analyze apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

# ---- the package, from this build tree
if ! cpack -G DEB -B "$work/cpack" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAILED: cpack" >&2
  exit 1
fi
deb=$(ls "$work"/cpack/vantor_*_amd64.deb)
echo "package: $(basename "$deb")"

programs=(replicator vantor-writer)
contents=$(dpkg-deb -c "$deb")
if grep -q '\./usr/bin/vantor-sync$' <<<"$contents"; then programs+=(vantor-sync); fi

# ---- the dependency closure, as apt would install it: each package's newest
# .deb (apt's cache, this test's cache, else apt's mirror), its dependencies
# read from that .deb. Of alternatives the first one this machine has
# installed (the package was built here) is taken; a virtual package is
# replaced by its installed provider.
declare -A provider=()
while read -r pkg provides; do
  provider[$pkg]=$pkg
  IFS=',' read -ra list <<<"$provides"
  for p in "${list[@]}"; do
    p=${p%%(*}; p=${p// /}
    [[ -n "$p" && -z "${provider[$p]:-}" ]] && provider[$p]=$pkg
  done
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' | awk '$1 == "ii" { $1 = ""; print }')

newest_deb() {  # newest_deb PKG: the newest .deb of PKG at hand, or nothing
  local best="" bestv="" f v
  for f in "$debcache/${1}"_*.deb /var/cache/apt/archives/"${1}"_*.deb; do
    [[ -f "$f" ]] || continue
    [[ "$(dpkg-deb -f "$f" Package)" == "$1" ]] || continue
    [[ " $(dpkg --print-architecture) all " == *" $(dpkg-deb -f "$f" Architecture) "* ]] || continue
    v=$(dpkg-deb -f "$f" Version)
    if [[ -z "$best" ]] || dpkg --compare-versions "$v" gt "$bestv"; then best=$f; bestv=$v; fi
  done
  echo "$best"
}

declare -A seen=()
queue=()
add_deps() {  # add_deps "dep1 (>= 1), dep2 | dep3, ..."
  local groups group alts alt name chosen
  IFS=',' read -ra groups <<<"$1"
  for group in "${groups[@]}"; do
    [[ "$group" =~ [^[:space:]] ]] || continue
    chosen=""
    IFS='|' read -ra alts <<<"$group"
    for alt in "${alts[@]}"; do
      name=${alt%%(*}; name=${name%%:*}; name=${name// /}
      if [[ -n "$name" && -n "${provider[$name]:-}" ]]; then chosen=${provider[$name]}; break; fi
    done
    if [[ -z "$chosen" ]]; then
      fail "dependency \"${group# }\" is not installed on this machine"
      continue
    fi
    if [[ -z "${seen[$chosen]:-}" ]]; then seen[$chosen]=1; queue+=("$chosen"); fi
  done
}
mkdir -p "$debcache"
# Every Debian system has its Essential packages (a shell, coreutils, ...),
# which maintainer scripts may use without naming them.
essential=$(dpkg-query -W -f='${db:Status-Abbrev} ${Essential} ${Package}\n' | awk '$1 == "ii" && $2 == "yes" { printf "%s, ", $3 }')
add_deps "$(dpkg-deb -f "$deb" Pre-Depends), $(dpkg-deb -f "$deb" Depends), $essential"
debs=()
fetched=0
while ((${#queue[@]})); do
  level=("${queue[@]}")
  queue=()
  absent=()
  for pkg in "${level[@]}"; do [[ -n "$(newest_deb "$pkg")" ]] || absent+=("$pkg"); done
  if ((${#absent[@]})); then
    fetched=$((fetched + ${#absent[@]}))
    if ! (cd "$debcache" && apt-get download -qq "${absent[@]}") >"$work/download.log" 2>&1; then
      cat "$work/download.log" >&2
      skip "the dependencies' .deb files are neither in apt's cache nor downloadable"
    fi
  fi
  for pkg in "${level[@]}"; do
    f=$(newest_deb "$pkg")
    [[ -n "$f" ]] || skip "apt-get download brought no .deb of $pkg"
    debs+=("$f")
    add_deps "$(dpkg-deb -f "$f" Pre-Depends), $(dpkg-deb -f "$f" Depends)"
  done
done
echo "dependency closure: ${#debs[@]} packages (${fetched} fetched from the mirror)"

# ---- the fresh root: merged /usr as on Debian 12, the closure unpacked and
# recorded as installed in the root's own dpkg database
mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/{etc,tmp,var/lib/dpkg/info,var/lib/dpkg/updates,var/lib/dpkg/triggers}
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
chmod 1777 "$root/tmp"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
for f in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$f" Package)
  dpkg-deb --fsys-tarfile "$f" | tar -x --keep-directory-symlink -C "$root"
  { echo "/."; dpkg-deb --fsys-tarfile "$f" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v -e '^/$' -e '^$' || true; } \
    >"$root/var/lib/dpkg/info/$pkg.list"
  { dpkg-deb -f "$f" | grep -v '^Status:'; echo "Status: install ok installed"; echo; } \
    >>"$root/var/lib/dpkg/status"
done

# ---- install: dpkg checks the package's dependencies against the root
if ! dpkg --root="$root" -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  echo "FAILED: dpkg -i into the fresh root" >&2
  exit 1
fi
status=$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' vantor)
[[ "$status" == "ii " ]] || fail "vantor is \"$status\" in the root, not installed"

# ---- files where the units, the option files and the pages say
expect_file() {  # expect_file PATH MODE
  local f=$root$1
  if [[ ! -f "$f" ]]; then fail "$1 is missing"; return; fi
  local mode
  mode=$(stat -c %a "$f")
  [[ "$mode" == "$2" ]] || fail "$1 has mode $mode, not $2"
}
for p in "${programs[@]}"; do
  expect_file "/usr/bin/$p" 755
  expect_file "/usr/share/man/man1/$p.1.gz" 644
done
for u in vantor-replicator vantor-writer; do
  expect_file "/lib/systemd/system/$u.service" 644
  expect_file "/etc/default/$u" 644
  exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/lib/systemd/system/$u.service")
  [[ -x "$root$exec_path" ]] || fail "$u.service starts $exec_path, which the package does not hold"
  env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$root/lib/systemd/system/$u.service")
  [[ -f "$root$env_file" ]] || fail "$u.service reads $env_file, which the package does not hold"
  doc=$(sed -n 's/^Documentation=man:\([^(]*\)(1)$/\1/p' "$root/lib/systemd/system/$u.service")
  [[ -f "$root/usr/share/man/man1/$doc.1.gz" ]] || fail "$u.service points to $doc(1), which the package does not hold"
done
conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}' vantor | awk '{print $1}' | sort | tr '\n' ' ')
[[ "$conffiles" == "/etc/default/vantor-replicator /etc/default/vantor-writer " ]] ||
  fail "conffiles are \"$conffiles\""

# Installed means installed, not started or enabled: no links, no
# certificates, nothing running.
if compgen -G "$root/etc/systemd/system/*.wants/vantor-*" >/dev/null; then fail "postinst enabled a unit"; fi
[[ ! -e "$root/etc/vantor" ]] || fail "postinst created /etc/vantor"

# ---- the programs run in the fresh root: every library they need came in
# with the package's dependencies
run_root() {  # run_root WANT_STATUS FIRST_LINE_STREAM FIRST_LINE cmd...
  local want=$1 stream=$2 first=$3
  shift 3
  local rc=0
  chroot "$root" "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  local got
  got=$(head -n1 "$work/$stream")
  if [[ $rc -ne $want || "$got" != "$first" ]]; then
    fail "in the root, \"$*\" exited $rc (want $want), first line \"$got\" (want \"$first\"): $(head -c 300 "$work/err")"
  fi
}
run_root 1 out "Available subcommands:" /usr/bin/replicator
run_root 1 out "Available subcommands:" /usr/bin/vantor-writer
run_root 2 err "Usage of run:" /usr/bin/replicator run -h
run_root 2 err "Usage of run:" /usr/bin/vantor-writer run -h
if [[ " ${programs[*]} " == *" vantor-sync "* ]]; then
  run_root 2 out "Available subcommands:" /usr/bin/vantor-sync
fi
# blkid, which the replicator runs, came with util-linux.
run_root 0 out "" /bin/sh -c 'command -v blkid >/dev/null'
# The first step an operator takes on a fresh machine: certificates.
mkdir -p "$root/tmp/certs"
run_root 0 out "" /usr/bin/replicator gen-certs -output-dir /tmp/certs
run_root 0 out "" /usr/bin/vantor-writer generate-certificates -output-dir /tmp/certs
for f in ca-key.pem ca-cert.pem srv-key.pem srv-cert.pem client-key.pem client-cert.pem; do
  [[ -s "$root/tmp/certs/$f" ]] || fail "gen-certs in the root wrote no $f"
done

# ---- the manual pages: man renders each without a warning, with every flag
# the program has, and whatis finds its NAME line
for p in "${programs[@]}"; do
  page=$root/usr/share/man/man1/$p.1.gz
  [[ -f "$page" ]] || continue
  if ! MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/man.err"; then
    fail "man -l $p.1.gz failed: $(cat "$work/man.err")"
  fi
  [[ ! -s "$work/man.err" ]] || fail "man -l $p.1.gz warns: $(head -c 500 "$work/man.err")"
  col -b <"$work/page.txt" >"$work/page.plain" 2>/dev/null || cp "$work/page.txt" "$work/page.plain"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section\$" "$work/page.plain" || fail "$p(1) has no $section section"
  done
  chroot "$root" "/usr/bin/$p" >"$work/subs" 2>/dev/null </dev/null || true
  for sub in $(sed -n 's/^\([a-z-]*\): .*/\1/p' "$work/subs"); do
    chroot "$root" "/usr/bin/$p" "$sub" -h 2>"$work/usage" >/dev/null </dev/null || true
    for flag in $(sed -n 's/^  \(-[a-z0-9-]*\).*/\1/p' "$work/usage"); do
      grep -q -- "^ *$flag\b" "$work/page.plain" || fail "$p(1) does not show $sub's flag $flag"
    done
  done
  whatis_line=$(lexgrog "$page" 2>&1 || true)
  [[ "$whatis_line" == *"\"$p - "* ]] || fail "lexgrog cannot read $p(1)'s NAME: $whatis_line"
done

# ---- the units: systemd-analyze verify in the root. The root has no
# systemd of its own, so the standard targets the units name come from this
# machine's systemd; Documentation= is looked up in the root's pages.
mkdir -p "$root/lib/systemd/system"
cp -n /lib/systemd/system/*.target "$root/lib/systemd/system/" 2>/dev/null || true
for u in vantor-replicator vantor-writer; do
  if ! MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$u.service" >"$work/verify" 2>&1; then
    fail "systemd-analyze verify $u.service: $(cat "$work/verify")"
  elif [[ -s "$work/verify" ]]; then
    fail "systemd-analyze verify $u.service warns: $(cat "$work/verify")"
  fi
done

# The writer's orderly shutdown (5 s of HTTP, then up to 10 minutes of
# closing disks) must fit the unit's stop time-out.
stop=$(sed -n 's/^TimeoutStopSec=//p' "$root/lib/systemd/system/vantor-writer.service")
stop_s=$(systemd-analyze timespan "$stop" 2>/dev/null | sed -n 's/^ *μs: *//p')
if [[ -z "$stop_s" ]] || ((stop_s / 1000000 <= 605)); then
  fail "vantor-writer.service stops after \"$stop\", not more than 605 s"
fi

# ---- the sandbox's exposure score (systemd-analyze security, offline). The
# units may not fall behind the figure they reach now.
max_exposure=1.8
for u in vantor-replicator vantor-writer; do
  if systemd-analyze security --offline=yes --root="$root" --threshold=100 "$u.service" >"$work/security" 2>&1; then
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security")
    echo "$u.service: exposure $score"
    if [[ -z "$score" ]] || awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s > m) }'; then
      fail "$u.service: exposure \"$score\" is above $max_exposure"
    fi
  else
    fail "systemd-analyze security $u.service: $(tail -3 "$work/security")"
  fi
done

# ---- removal keeps the option files; purging removes them
dpkg --root="$root" -r vantor >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
[[ ! -e "$root/usr/bin/replicator" ]] || fail "dpkg -r left /usr/bin/replicator"
[[ -f "$root/etc/default/vantor-writer" ]] || fail "dpkg -r removed a conffile"
dpkg --root="$root" -P vantor >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
[[ ! -e "$root/etc/default/vantor-writer" ]] || fail "dpkg -P left /etc/default/vantor-writer"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package: all checks passed"
