#!/usr/bin/env bash
# hardening_test.sh [--fortify] PROGRAM...: each program's ELF headers show
# the hardening the build asks for: a position-independent executable, the
# relocations made read-only (GNU_RELRO) and bound at start (BIND_NOW), the
# stack protector, and with --fortify the fortified libc calls (__*_chk).
set -euo pipefail

fortify=0
if [[ ${1:-} == --fortify ]]; then
  fortify=1
  shift
fi
command -v readelf >/dev/null || { echo "SKIPPED: readelf is not installed" >&2; exit 77; }
(($# > 0)) || { echo "usage: $0 [--fortify] PROGRAM..." >&2; exit 2; }

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

for prog in "$@"; do
  name=${prog##*/}
  header=$(readelf -hW "$prog")
  segments=$(readelf -lW "$prog")
  dynamic=$(readelf -dW "$prog")
  symbols=$(readelf --dyn-syms -W "$prog")
  grep -qE '^ *Type: +DYN ' <<<"$header" || fail "$name is not position-independent: $(grep Type: <<<"$header")"
  grep -qE '^ *GNU_RELRO ' <<<"$segments" || fail "$name has no GNU_RELRO segment"
  grep -qE '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\) +Flags:.* NOW' <<<"$dynamic" ||
    fail "$name binds its symbols lazily (no BIND_NOW)"
  grep -qE '\(FLAGS_1\) +Flags:.* PIE' <<<"$dynamic" || fail "$name is not marked PIE"
  grep -qw '__stack_chk_fail' <<<"$symbols" || fail "$name is built without the stack protector"
  if ((fortify)); then
    checked=$(grep -oE '\b__[a-z0-9_]+_chk\b' <<<"$symbols" | grep -v '^__stack_chk' || true)
    [[ -n $checked ]] || fail "$name calls no fortified libc function (no _FORTIFY_SOURCE)"
  fi
done

if ((failures)); then
  exit 1
fi
echo "ok: $*"
