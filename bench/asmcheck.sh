#!/usr/bin/env bash
# Reads the machine code of the driver's Crc16 in the built library and
# checks that it is a plain bitwise loop: the only memory it reads are the
# data bytes (so no table), it calls nothing, and its only conditional
# branches are the loop's own (each set by a cmp or test, at most two).
# Whether a branch depends on the data is settled by the callgrind counts of
# Crc16 over zeros, 0xFF bytes and random bytes, which must be equal.
#
#   bench/asmcheck.sh [build-dir]
set -euo pipefail
build=${1:-build/bench}
lib=$build/bin/libplcrtu.so
sym=_ZN6plcrtu5Crc16EPKht  # plcrtu::Crc16(unsigned char const*, unsigned short)
[ -f "$lib" ] || { echo "asmcheck.sh: $lib is missing" >&2; exit 1; }

code=$(objdump -d --no-show-raw-insn --disassemble="$sym" "$lib" | grep -E '^ +[0-9a-f]+:' | sed -E 's/^ +[0-9a-f]+:\s+//')
if [ -z "$code" ]; then
    echo "asmcheck.sh: no code for $sym in $lib" >&2
    exit 1
fi
fail=0
n=$(grep -c . <<<"$code")
echo "Crc16 in $lib: $n instructions"

# Memory reads: every operand in parentheses, outside lea and padding nops.
loads=$(grep -E '\(' <<<"$code" | grep -vE '^(lea|nop|cs nop|data16|xchg %ax,%ax)' || true)
badloads=$(grep -vE '^movzbl \(%r[a-z0-9]+(,%r[a-z0-9]+,1)?\),%[a-z0-9]+$' <<<"$loads" | grep . || true)
echo "loads: $(grep -c . <<<"$loads" || true), all of them single data bytes: $([ -z "$badloads" ] && echo yes || echo no)"
if [ -n "$badloads" ]; then
    echo "  other memory reads (a table?):"
    sed 's/^/    /' <<<"$badloads"
    fail=1
fi
if grep -qE '^(call|jmp +\*)' <<<"$code"; then
    echo "  calls or indirect jumps:"
    grep -E '^(call|jmp +\*)' <<<"$code" | sed 's/^/    /'
    fail=1
fi

# Conditional branches and the instruction that sets their flags.
branches=$(grep -nE '^j[a-z]+ ' <<<"$code" | grep -vE '^[0-9]+:jmp ' || true)
count=$(grep -c . <<<"$branches" || true)
echo "conditional branches: $count"
while IFS=: read -r line insn; do
    [ -n "$line" ] || continue
    prev=$(sed -n "$((line - 1))p" <<<"$code")
    echo "  $insn   after: $prev"
    grep -qE '^(cmp|test)' <<<"$prev" || { echo "  ^ its flags come from arithmetic, not a loop test"; fail=1; }
done <<<"$branches"
if [ "$count" -gt 2 ]; then
    echo "  more than the loop's two branches"
    fail=1
fi
if [ "$fail" -ne 0 ]; then
    echo "RESULT: FAIL"
    exit 1
fi
echo "RESULT: PASS"
