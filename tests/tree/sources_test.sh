#!/usr/bin/env bash
# The build cannot lose a source file in silence, checked on a copy of the
# tree: a listed file that was renamed fails the configure step naming it,
# and a file listed nowhere fails scripts/check-sources.
set -euo pipefail

src=${VANTOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# copy_tree DIR: the tree's sources (not its build directories) into DIR.
copy_tree() {
  mkdir -p "$1"
  (cd "$src" && find . -path ./build -prune -o -path './build-*' -prune -o -path ./.git -prune \
    -o -type f -print0 | tar --null -cf - -T -) | tar -xf - -C "$1"
}

tree=$work/tree
copy_tree "$tree"
if ! (cd "$tree" && scripts/check-sources 2>/dev/null); then
  fail "check-sources rejects the tree as it is"
fi

# 1. Renamed sources: a library's, a test's and a program's.
for pair in vantor-sync/journal/journal.cc:vantor-sync/journal/journal_file.cc \
            vantor-writer/errors/errors_test.cc:vantor-writer/errors/errors_tests.cc \
            vantor-writer/cmd/vantor-writer/writer.cc:vantor-writer/cmd/vantor-writer/main.cc; do
  from=${pair%%:*} to=${pair#*:}
  mv "$tree/$from" "$tree/$to"
  if out=$(cmake -S "$tree" -B "$work/build" -G Ninja 2>&1); then
    fail "configure passes with $from renamed to $to"
  elif ! grep -qF "$from" <<<"$out"; then
    fail "configure fails with $from renamed but does not name it:"$'\n'"$out"
  fi
  if (cd "$tree" && scripts/check-sources 2>/dev/null); then
    fail "check-sources passes with $to listed nowhere"
  fi
  mv "$tree/$to" "$tree/$from"
  rm -rf "$work/build"
done

# 2. New files that no CMake file names: a source, and a test's CMake part
# (which names its own source).
for file in vantor-replicator/storage/unlisted.cc tests/e2e/unlisted_test.cmake; do
  case $file in
    *.cc) echo 'int unlisted() { return 0; }' >"$tree/$file" ;;
    *.cmake) echo 'vantor_e2e_test(unlisted_test.cc)  # unlisted_test.cmake' >"$tree/$file" ;;
  esac
  if out=$(cd "$tree" && scripts/check-sources 2>&1); then
    fail "check-sources passes with $file listed nowhere"
  elif ! grep -qF "$file" <<<"$out"; then
    fail "check-sources does not name $file: $out"
  fi
  rm "$tree/$file"
done

if ((failures)); then
  exit 1
fi
echo "ok"
