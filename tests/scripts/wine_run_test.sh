#!/usr/bin/env bash
# scripts/wine-run.sh against a stand-in wine that reports its own process:
# wine starts without address randomisation (the personality's
# ADDR_NO_RANDOMIZE bit, 0x0040000, which the programs it starts inherit),
# with the program's words untouched; where the personality cannot be set,
# wine still starts.
#   wine_run_test.sh <path of wine-run.sh>
set -euo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/refusing"
cat >"$tmp/bin/wine" <<'STUB'
#!/usr/bin/env bash
echo "personality $(cat /proc/self/personality)"
printf 'word <%s>\n' "$@"
STUB
# A setarch that cannot set the personality, as a sandbox may refuse it.
cat >"$tmp/refusing/setarch" <<'STUB'
#!/usr/bin/env bash
echo "setarch: failed to set personality: Operation not permitted" >&2
exit 1
STUB
chmod +x "$tmp/bin/wine" "$tmp/refusing/setarch"

fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(PATH="$tmp/bin:$PATH" bash "$script" 'C:\a b\x.exe' '' '--flag=*')
personality=$(sed -n 's/^personality //p' <<<"$out")
(( (16#$personality & 16#0040000) != 0 )) || fail "wine started with address randomisation (personality $personality)"
[ "$(grep '^word' <<<"$out")" = $'word <C:\\a b\\x.exe>\nword <>\nword <--flag=*>' ] || fail "words changed: $out"

out=$(PATH="$tmp/refusing:$tmp/bin:$PATH" bash "$script" prog.exe 2>&1) || fail "no start where setarch is refused: $out"
grep -qx 'word <prog.exe>' <<<"$out" || fail "wine not started where setarch is refused: $out"
! grep -q 'setarch' <<<"$out" || fail "setarch's refusal shown: $out"
echo "ok"
