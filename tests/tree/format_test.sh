#!/usr/bin/env bash
# scripts/check-format on a copy of the tree: it passes on the tree as it is,
# fails naming a file that is not formatted, and --fix formats it.
set -euo pipefail

src=${VANTOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v clang-format-14 >/dev/null || { echo "SKIPPED: clang-format-14 is not installed" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

tree=$work/tree
mkdir -p "$tree"
(cd "$src" && find scripts platform vantor-* tests bench fuzz cmake .clang-format -type f \
  \( -name '*.h' -o -name '*.cc' -o -path 'scripts/*' -o -name .clang-format \) -print0 |
  tar --null -cf - -T -) | tar -xf - -C "$tree"
(cd "$tree" && scripts/check-format 2>/dev/null) || fail "check-format rejects the tree as it is"

for file in platform/base/quote.cc vantor-writer/storage/storage.h; do
  cp "$tree/$file" "$work/saved"
  printf 'namespace   unformatted {int  x =1 ;}\n' >>"$tree/$file"
  if out=$(cd "$tree" && scripts/check-format 2>&1); then
    fail "check-format passes with $file unformatted"
  elif ! grep -qF "$file" <<<"$out"; then
    fail "check-format does not name $file: $out"
  fi
  (cd "$tree" && scripts/check-format --fix && scripts/check-format 2>/dev/null) ||
    fail "check-format --fix leaves $file unformatted"
  cp "$work/saved" "$tree/$file"
done

if ((failures)); then
  exit 1
fi
echo "ok"
