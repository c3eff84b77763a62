#!/usr/bin/env bash
# The Debian packages (vantor-replicator, vantor-writer, vantor-sync), each
# installed alone with dpkg into a fresh Debian root made of nothing but that
# package's dependency closure (the .deb files themselves, from apt's cache
# or apt's mirror): dpkg must accept its dependencies, the program must run
# there, the files must be where the units and the manual pages say, man
# must show the page, systemd-analyze must accept the unit and rate its
# sandbox, and lintian must find no error and no warning.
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
for tool in cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps chroot man lexgrog systemd-analyze apt-get lintian; do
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
packages=(vantor-replicator vantor-writer vantor-sync)
declare -A deb_of=() program_of=([vantor-replicator]=replicator [vantor-writer]=vantor-writer [vantor-sync]=vantor-sync)
for pkg in "${packages[@]}"; do
  deb_of[$pkg]=$(ls "$work"/cpack/"${pkg}"_*_amd64.deb 2>/dev/null || true)
  [[ -n "${deb_of[$pkg]}" ]] || { echo "FAILED: cpack made no $pkg package" >&2; exit 1; }
  echo "package: $(basename "${deb_of[$pkg]}")"
done

# ---- lintian: no error, no warning (informational tags are shown)
if ! lintian -I --tag-display-limit 0 "${deb_of[@]}" >"$work/lintian" 2>&1; then
  fail "lintian failed: $(cat "$work/lintian")"
fi
grep -v -e 'running with root privileges' "$work/lintian" | sed 's/^/lintian: /' || true
if grep -E '^[EW]: ' "$work/lintian" >"$work/lintian.bad"; then
  fail "lintian reports errors or warnings: $(cat "$work/lintian.bad")"
fi

# ---- the provider of each installed package and virtual package
declare -A provider=()
while read -r pkg provides; do
  provider[$pkg]=$pkg
  IFS=',' read -ra list <<<"$provides"
  for p in "${list[@]}"; do
    p=${p%%(*}; p=${p// /}
    [[ -n "$p" && -z "${provider[$p]:-}" ]] && provider[$p]=$pkg
  done
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' | awk '$1 == "ii" { $1 = ""; print }')
mkdir -p "$debcache"

# newest_deb and add_deps build a closure in the variables seen and queue.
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
run_root() {  # run_root ROOT WANT_STATUS FIRST_LINE_STREAM FIRST_LINE cmd...
  local root=$1 want=$2 stream=$3 first=$4
  shift 4
  local rc=0
  chroot "$root" "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  local got
  got=$(head -n1 "$work/$stream")
  if [[ $rc -ne $want || "$got" != "$first" ]]; then
    fail "in the root, \"$*\" exited $rc (want $want), first line \"$got\" (want \"$first\"): $(head -c 300 "$work/err")"
  fi
}
expect_file() {  # expect_file ROOT PATH MODE
  local f=$1$2
  if [[ ! -f "$f" ]]; then fail "$2 is missing"; return; fi
  local mode
  mode=$(stat -c %a "$f")
  [[ "$mode" == "$3" ]] || fail "$2 has mode $mode, not $3"
}

check_package() {  # check_package PKG: installs PKG alone into a fresh root and checks it
local P=$1
local deb=${deb_of[$1]} prog=${program_of[$1]}
local root=$work/root-$1
local section=8 bindir=sbin
if [[ $P == vantor-sync ]]; then section=1 bindir=bin; fi
echo "--- $P"
declare -A seen=()
queue=()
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

# the fresh root: merged /usr as on Debian 12, the closure unpacked and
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

# install: dpkg checks the package's dependencies against the root
if ! dpkg --root="$root" -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  echo "FAILED: dpkg -i into the fresh root" >&2
  exit 1
fi
status=$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$P")
[[ "$status" == "ii " ]] || fail "$P is \"$status\" in the root, not installed"


# ---- the package's own files, and nothing of the others
expect_file "$root" "/usr/$bindir/$prog" 755
expect_file "$root" "/usr/share/man/man$section/$prog.$section.gz" 644
expect_file "$root" "/usr/share/doc/$P/copyright" 644
expect_file "$root" "/usr/share/doc/$P/changelog.gz" 644
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$root/usr/share/doc/$P/copyright" || fail "$P's copyright is not in the machine-readable form"
for other in "${packages[@]}"; do
  [[ $other == "$P" ]] && continue
  [[ ! -e "$root/usr/share/doc/$other" ]] || fail "$P brought $other's files"
done
if [[ $P != vantor-sync ]] && dpkg-query --root="$root" -W libcurl4 >/dev/null 2>&1; then
  fail "$P pulls in libcurl4, which only the client needs"
fi
if [[ $P == vantor-sync ]]; then
  run_root "$root" 2 out "Available subcommands:" /usr/bin/vantor-sync
else
  expect_file "$root" "/lib/systemd/system/$P.service" 644
  expect_file "$root" "/etc/default/$P" 644
  expect_file "$root" "/usr/share/doc/$P/operations.md" 644
  unit=$root/lib/systemd/system/$P.service
  exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [[ "$exec_path" == "/usr/sbin/$prog" ]] || fail "$P.service starts $exec_path, not /usr/sbin/$prog"
  env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
  [[ -f "$root$env_file" ]] || fail "$P.service reads $env_file, which the package does not hold"
  doc=$(sed -n 's/^Documentation=man:\([^(]*\)(8)$/\1/p' "$unit")
  [[ -f "$root/usr/share/man/man8/$doc.8.gz" ]] || fail "$P.service points to $doc(8), which the package does not hold"
  grep -q '^Type=notify$' "$unit" || fail "$P.service is not Type=notify"
  grep -q '^StartLimitBurst=' "$unit" || fail "$P.service has no start limit"
  conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}' "$P" | awk '{print $1}' | tr '\n' ' ')
  [[ "$conffiles" == "/etc/default/$P " ]] || fail "$P's conffiles are \"$conffiles\""
  # Installed means installed, not started or enabled: no links, no
  # certificates, nothing running.
  if compgen -G "$root/etc/systemd/system/*.wants/vantor-*" >/dev/null; then fail "postinst enabled a unit"; fi
  [[ ! -e "$root/etc/vantor" ]] || fail "postinst created /etc/vantor"
  run_root "$root" 1 out "Available subcommands:" "/usr/sbin/$prog"
  run_root "$root" 2 err "Usage of run:" "/usr/sbin/$prog" run -h
  if [[ $P == vantor-replicator ]]; then
    # blkid, which the replicator runs, came with util-linux.
    run_root "$root" 0 out "" /bin/sh -c 'command -v blkid >/dev/null'
    certs_sub=gen-certs
  else
    certs_sub=generate-certificates
  fi
  # The first step an operator takes on a fresh machine: certificates.
  mkdir -p "$root/tmp/certs"
  run_root "$root" 0 out "" "/usr/sbin/$prog" "$certs_sub" -output-dir /tmp/certs
  for f in ca-key.pem ca-cert.pem srv-key.pem srv-cert.pem client-key.pem client-cert.pem; do
    [[ -s "$root/tmp/certs/$f" ]] || fail "$certs_sub in the root wrote no $f"
  done
fi

# ---- the manual page: man renders it without a warning, with every flag
# the program has, and whatis finds its NAME line
page=$root/usr/share/man/man$section/$prog.$section.gz
if [[ -f "$page" ]]; then
  if ! MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/man.err"; then
    fail "man -l $prog.$section.gz failed: $(cat "$work/man.err")"
  fi
  [[ ! -s "$work/man.err" ]] || fail "man -l $prog.$section.gz warns: $(head -c 500 "$work/man.err")"
  col -b <"$work/page.txt" >"$work/page.plain" 2>/dev/null || cp "$work/page.txt" "$work/page.plain"
  for sec in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$sec\$" "$work/page.plain" || fail "$prog($section) has no $sec section"
  done
  chroot "$root" "/usr/$bindir/$prog" >"$work/subs" 2>/dev/null </dev/null || true
  for sub in $(sed -n 's/^\([a-z-]*\): .*/\1/p' "$work/subs"); do
    chroot "$root" "/usr/$bindir/$prog" "$sub" -h 2>"$work/usage" >/dev/null </dev/null || true
    for flag in $(sed -n 's/^  \(-[a-z0-9-]*\).*/\1/p' "$work/usage"); do
      grep -q -- "^ *$flag\b" "$work/page.plain" || fail "$prog($section) does not show $sub's flag $flag"
    done
  done
  whatis_line=$(lexgrog "$page" 2>&1 || true)
  [[ "$whatis_line" == *"\"$prog - "* ]] || fail "lexgrog cannot read $prog($section)'s NAME: $whatis_line"
fi

if [[ $P != vantor-sync ]]; then
  # ---- the unit: systemd-analyze verify in the root. The root has no
  # systemd of its own, so the standard targets the unit names come from
  # this machine's systemd; Documentation= is looked up in the root's pages.
  cp -n /lib/systemd/system/*.target "$root/lib/systemd/system/" 2>/dev/null || true
  if ! MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$P.service" >"$work/verify" 2>&1; then
    fail "systemd-analyze verify $P.service: $(cat "$work/verify")"
  elif [[ -s "$work/verify" ]]; then
    fail "systemd-analyze verify $P.service warns: $(cat "$work/verify")"
  fi
  if [[ $P == vantor-writer ]]; then
    # The writer's orderly shutdown (5 s of HTTP, then up to 10 minutes of
    # closing disks) must fit the unit's stop time-out.
    stop=$(sed -n 's/^TimeoutStopSec=//p' "$root/lib/systemd/system/vantor-writer.service")
    stop_s=$(systemd-analyze timespan "$stop" 2>/dev/null | sed -n 's/^ *μs: *//p')
    if [[ -z "$stop_s" ]] || ((stop_s / 1000000 <= 605)); then
      fail "vantor-writer.service stops after \"$stop\", not more than 605 s"
    fi
  fi
  # ---- the sandbox's exposure score (systemd-analyze security, offline).
  # The units may not fall behind the figure they reach now.
  max_exposure=1.8
  if systemd-analyze security --offline=yes --root="$root" --threshold=100 "$P.service" >"$work/security" 2>&1; then
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security")
    echo "$P.service: exposure $score"
    if [[ -z "$score" ]] || awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s > m) }'; then
      fail "$P.service: exposure \"$score\" is above $max_exposure"
    fi
  else
    fail "systemd-analyze security $P.service: $(tail -3 "$work/security")"
  fi
fi

# ---- removal keeps the option file; purging removes it
dpkg --root="$root" -r "$P" >"$work/dpkg.log" 2>&1 || fail "dpkg -r $P: $(cat "$work/dpkg.log")"
[[ ! -e "$root/usr/$bindir/$prog" ]] || fail "dpkg -r left /usr/$bindir/$prog"
if [[ $P != vantor-sync ]]; then
  [[ -f "$root/etc/default/$P" ]] || fail "dpkg -r removed a conffile"
fi
dpkg --root="$root" -P "$P" >"$work/dpkg.log" 2>&1 || fail "dpkg -P $P: $(cat "$work/dpkg.log")"
[[ ! -e "$root/etc/default/$P" ]] || fail "dpkg -P left /etc/default/$P"
rm -rf "$root"
}

for pkg in "${packages[@]}"; do check_package "$pkg"; done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages: all checks passed"
