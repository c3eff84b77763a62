#!/usr/bin/env bash
# scripts/mkman against a stand-in program whose usage texts each case
# chooses: a page is made only when the description and the program agree on
# the sub-commands, and what it prints survives roff unchanged.
set -euo pipefail

src=${VANTOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
mkman=$src/scripts/mkman
command -v man >/dev/null || { echo "SKIPPED: man is not installed" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# The stand-in: MODE picks its behaviour; the usage follows Go's flag format
# (one-letter flags have their help on the same line).
cat >"$work/prog" <<'EOF'
#!/usr/bin/env bash
mode=${MODE:-good}
if (($# == 0)); then
  if [[ $mode == nolist ]]; then echo "usage: prog"; exit 1; fi
  printf 'Available subcommands:\n\nrun: runs it\nmake-keys: makes keys\n'
  exit 1
fi
case "$1:$2:$mode" in
  run:-h:helpzero) echo "Usage of run:" >&2; exit 0 ;;
  run:-h:*)
    printf 'Usage of run:\n  -listen-port int\n    \tport to listen on (default 4433)\n  -v\tverbose\n  -weird string\n    \t.starts with a dot\n    \tback\\slash and -dash\n' >&2
    exit 2 ;;
  make-keys:-h:*) printf 'Usage of make-keys:\n  -output-dir string\n    \twhere to write\n' >&2; exit 2 ;;
esac
exit 2
EOF
chmod +x "$work/prog"

good_in='# NAME
prog - does things

# SYNOPSIS
`prog run` [*flags*]

# DESCRIPTION
@subcommands@

## prog run
@flags run@

## prog make-keys
@flags make-keys@

# EXIT STATUS
0 :: fine.
    literal \ line
# SEE ALSO
*other*(1)'

# case name | MODE | description | want status | text the error or the page must hold
cases=(
  "good|good|$good_in|0|\\fB\\-listen\\-port\\fR \\fIint\\fR"
  "one-letter flag|good|$good_in|0|\\fB\\-v\\fR"
  "NAME line for whatis|good|$good_in|0|prog \\- does things"
  "sub-command without its flags|good|${good_in/@flags make-keys@/}|1|describes no flags of sub-command make-keys"
  "flags of a sub-command that is gone|good|$good_in
@flags old@|1|the program has no sub-command old"
  "unknown directive|good|$good_in
@flag run@|1|unknown directive @flag run@"
  "help that exits 0|helpzero|$good_in|1|printed no usage (status 0)"
  "no sub-command list|nolist|$good_in|1|did not print its sub-commands"
)
for c in "${cases[@]}"; do
  # fields split by "|"; the description spans lines
  name=${c%%|*}; rest=${c#*|}
  mode=${rest%%|*}; rest=${rest#*|}
  text=${rest##*|}; rest=${rest%|*}
  want=${rest##*|}; desc=${rest%|*}
  printf '%s\n' "$desc" >"$work/prog.in"
  rc=0
  MODE=$mode "$mkman" --program "$work/prog" --name prog --in "$work/prog.in" --out "$work/prog.1" \
    2>"$work/err" || rc=$?
  if [[ $rc -ne $want ]]; then
    fail "$name: status $rc, want $want: $(cat "$work/err")"
    continue
  fi
  if ((want == 0)); then
    grep -qF -- "$text" "$work/prog.1" || fail "$name: the page lacks $text"
  else
    grep -qF -- "$text" "$work/err" || fail "$name: the error \"$(cat "$work/err")\" lacks \"$text\""
  fi
  rm -f "$work/prog.1"
done

# What the program prints reaches the reader as it is: a help line that
# starts with a dot is not a roff request, a backslash is not an escape.
printf '%s\n' "$good_in" >"$work/prog.in"
"$mkman" --program "$work/prog" --name prog --in "$work/prog.in" --out "$work/prog.1.gz"
gzip -t "$work/prog.1.gz" || fail "a .gz page is not gzip"
page=$(MANWIDTH=200 man --warnings -l "$work/prog.1.gz" 2>"$work/man.err" | col -b)
[[ ! -s "$work/man.err" ]] || fail "man warns: $(cat "$work/man.err")"
for want in ".starts with a dot" 'back\slash and -dash' 'literal \ line' "-listen-port int" \
  "make-keys" "makes keys" "(default 4433)"; do
  grep -qF -- "$want" <<<"$page" || fail "the rendered page lacks \"$want\""
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "mkman: all checks passed"
