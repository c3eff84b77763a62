#!/usr/bin/env bash
# scripts/check-layers on a copy of the tree: it passes on the tree as it is,
# fails on each planted include that breaks a layer (naming the file and the
# include), and lets through the includes the layering allows.
set -euo pipefail

src=${VANTOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

tree=$work/tree
mkdir -p "$tree"
(cd "$src" && find scripts platform vantor-* tests bench fuzz cmake -type f \
  \( -name '*.h' -o -name '*.cc' -o -name '*.inc' -o -path 'scripts/*' \) -print0 |
  tar --null -cf - -T -) | tar -xf - -C "$tree"
(cd "$tree" && scripts/check-layers 2>/dev/null) || fail "check-layers rejects the tree as it is"

# FILE|INCLUDE: an include FILE must not have.
violations=(
  "platform/base/error.h|platform/log/log.h"
  "platform/json/json.h|platform/sync/sync.h"
  "platform/tls/tls.h|platform/http/http.h"
  "platform/http/http.h|vantor-writer/errors/errors.h"
  "platform/http/router.cc|tests/testcerts/testcerts.h"
  "vantor-replicator/crypt/hash.h|vantor-replicator/storage/storage.h"
  "vantor-replicator/worker/state/state.h|vantor-replicator/storage/storage.h"
  "vantor-replicator/storage/storage.h|vantor-replicator/controllers/controllers.h"
  "vantor-replicator/storage/registry.cc|vantor-replicator/worker/worker.h"
  "vantor-replicator/worker/worker.cc|vantor-replicator/routers/routers.h"
  "vantor-replicator/controllers/controllers.cc|vantor-replicator/routers/routers.h"
  "vantor-replicator/storage/storage.cc|vantor-writer/storage/storage.h"
  "vantor-replicator/storage/storage_test.cc|vantor-sync/journal/journal.h"
  "vantor-writer/errors/errors.h|vantor-writer/storage/storage.h"
  "vantor-writer/storage/storage.h|vantor-writer/controllers/controllers.h"
  "vantor-writer/controllers/controllers.cc|vantor-writer/routers/routers.h"
  "vantor-writer/storage/storage.cc|vantor-replicator/storage/storage.h"
  "vantor-writer/storage/storage_test.cc|vantor-replicator/storage/storage.h"
  "vantor-sync/sync/api.cc|vantor-writer/storage/storage.h"
  "vantor-sync/sync/api.cc|vantor-replicator/storage/registry.h"
  "vantor-sync/client/client.h|vantor-sync/sync/sync.h"
  "vantor-sync/journal/journal.cc|vantor-sync/progress/progress.h"
)
for v in "${violations[@]}"; do
  file=${v%%|*} include=${v#*|}
  [[ -f $tree/$file ]] || { fail "no file $file to plant into"; continue; }
  cp "$tree/$file" "$work/saved"
  echo "#include \"$include\"" >>"$tree/$file"
  if out=$(cd "$tree" && scripts/check-layers 2>&1); then
    fail "check-layers passes with $file including $include"
  elif ! grep -qF "$file:" <<<"$out" || ! grep -qF "\"$include\"" <<<"$out"; then
    fail "check-layers does not name $file and $include: $out"
  fi
  cp "$work/saved" "$tree/$file"
done

# Includes the layering allows.
allowed=(
  "vantor-writer/config/config.cc|vantor-replicator/crypt/certificates.h"
  "vantor-sync/sync/hash.cc|vantor-replicator/crypt/hash.h"
  "vantor-replicator/routers/routers.cc|vantor-replicator/storage/storage.h"
  "vantor-replicator/storage/storage_test.cc|vantor-replicator/worker/worker.h"
  "vantor-replicator/controllers/controllers_test.cc|vantor-replicator/routers/routers.h"
  "platform/http/server_test.cc|tests/testcerts/testcerts.h"
)
for v in "${allowed[@]}"; do
  file=${v%%|*} include=${v#*|}
  cp "$tree/$file" "$work/saved"
  echo "#include \"$include\"" >>"$tree/$file"
  if ! out=$(cd "$tree" && scripts/check-layers 2>&1); then
    fail "check-layers rejects $file including $include: $out"
  fi
  cp "$work/saved" "$tree/$file"
done

# A source file in a directory that has no rule.
mkdir -p "$tree/vantor-replicator/newpkg"
echo '#include "vantor-replicator/routers/routers.h"' >"$tree/vantor-replicator/newpkg/newpkg.h"
if out=$(cd "$tree" && scripts/check-layers 2>&1); then
  fail "check-layers passes with a package that has no rule"
elif ! grep -qF "vantor-replicator/newpkg/newpkg.h" <<<"$out"; then
  fail "check-layers does not name the file without a rule: $out"
fi

if ((failures)); then
  exit 1
fi
echo "ok: ${#violations[@]} planted violations found, ${#allowed[@]} allowed includes let through"
