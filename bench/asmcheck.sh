#!/usr/bin/env bash
# Reads the machine code of the driver's Crc16 (and of Crc16Request, the same
# CRC over a fixed request's fields) in the built library (the
# Linux .so, or the 32-bit DLL) and checks that it has no table: every memory
# operand is a register plus a constant, or plus a second register unscaled
# (the data pointer and an index into the data, or a stack slot), and nothing
# takes an address from the code (`(%rip)`) or a fixed one, which is how a
# table's base would come in. It calls nothing and jumps nowhere indirectly.
# Whether a branch depends on the data is settled by the callgrind counts of
# Crc16 over zeros, 0xFF bytes and random bytes, which must be equal; here
# each conditional branch is listed with what sets its flags.
#
#   bench/asmcheck.sh [build-dir]   build/bench by default; bin/libplcrtu.so or bin/plcrtu.dll
set -euo pipefail
build=${1:-build/bench}
if [ -f "$build/bin/libplcrtu.so" ]; then
    lib=$build/bin/libplcrtu.so objdump=objdump sym=_ZN6plcrtu5Crc16EPKht reqsym=_ZN6plcrtu12Crc16RequestEhhtt
elif [ -f "$build/bin/plcrtu.dll" ]; then
    # i686 Windows names carry a leading underscore.
    lib=$build/bin/plcrtu.dll objdump=i686-w64-mingw32-objdump sym=__ZN6plcrtu5Crc16EPKht reqsym=__ZN6plcrtu12Crc16RequestEhhtt
else
    echo "asmcheck.sh: no bin/libplcrtu.so or bin/plcrtu.dll in $build" >&2
    exit 1
fi

# The two functions and any copies the compiler made of them (.constprop, .part).
syms=$("$objdump" -t "$lib" | grep -oE "(${sym}|${reqsym})(\.[a-z]+\.[0-9]+)*$" | sort -u)
code=
for s in $syms; do
    code+=$("$objdump" -d --no-show-raw-insn --disassemble="$s" "$lib" | grep -E '^ *[0-9a-f]+:' |
        sed -E 's/^ *[0-9a-f]+:\s+//; s/\s+#.*$//; s/\s+<[^>]*>$//')$'\n'
done
code=$(grep . <<<"$code" || true)
if [ -z "$code" ]; then
    echo "asmcheck.sh: no code for $sym in $lib" >&2
    exit 1
fi
fail=0
n=$(grep -c . <<<"$code")
echo "Crc16 in $lib ($(echo $syms)): $n instructions"

# Memory operands: everything in parentheses, outside padding nops.
mem=$(grep -E '\(' <<<"$code" | grep -vE '^(nop|cs nop|data16|xchg +%ax,%ax)' || true)
plain='(-?0x[0-9a-f]+)?\(%[er][a-z0-9]+(,%[er][a-z0-9]+,1)?\)'
bad=$(grep -E '%rip|%eip' <<<"$mem" || true)
bad+=$'\n'$(grep -vE "$plain" <<<"$mem" || true)
bad=$(grep . <<<"$bad" || true)
echo "memory operands: $(grep -c . <<<"$mem" || true), all of them a register plus a constant or an unscaled index: $([ -z "$bad" ] && echo yes || echo no)"
if [ -n "$bad" ]; then
    echo "  operands that could reach a table:"
    sed 's/^/    /' <<<"$bad"
    fail=1
fi
if grep -qE '^(call|jmp +\*)' <<<"$code"; then
    echo "  calls or indirect jumps:"
    grep -E '^(call|jmp +\*)' <<<"$code" | sed 's/^/    /'
    fail=1
fi

branches=$(grep -nE '^j[a-z]+ ' <<<"$code" | grep -vE '^[0-9]+:jmp ' || true)
echo "conditional branches: $(grep -c . <<<"$branches" || true)"
while IFS=: read -r line insn; do
    [ -n "$line" ] || continue
    prev=$(sed -n "$((line - 1))p" <<<"$code")
    echo "  $insn   after: $prev"
done <<<"$branches"
if [ "$fail" -ne 0 ]; then
    echo "RESULT: FAIL"
    exit 1
fi
echo "RESULT: PASS"
