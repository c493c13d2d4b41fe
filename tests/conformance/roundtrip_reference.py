#!/usr/bin/env python3
"""The known answers of the conformance table's round trip: the registers
each value must leave, worked out from the random bits alone (no binding,
no library), as FNV-1a 64 digests of the register images at each
checkpoint. Run it to print the "roundtrip" section's digests:
    roundtrip_reference.py SEED CHECKPOINT...
The generator is splitmix64; the C++ and C# runners have their own copy,
the Python runner takes this one."""
import sys

MASK = (1 << 64) - 1
FNV_OFFSET, FNV_PRIME = 0xCBF29CE484222325, 0x100000001B3


def splitmix64(state):
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def registers(type_, bits):
    """The registers (ABCD: high word first) a value of these bits leaves, or
    None for bits that are no value to write (an infinity or a NaN)."""
    if type_ == "f64":
        if bits >> 52 & 0x7FF == 0x7FF:
            return None
        return [bits >> 48 & 0xFFFF, bits >> 32 & 0xFFFF, bits >> 16 & 0xFFFF, bits & 0xFFFF]
    if type_ == "f32":
        b = bits & 0xFFFFFFFF
        if b >> 23 & 0xFF == 0xFF:
            return None
        return [b >> 16, b & 0xFFFF]
    if type_ in ("u32", "s32"):
        return [bits >> 16 & 0xFFFF, bits & 0xFFFF]
    return [bits & 0xFFFF]


def digests(type_, seed, checkpoints):
    out, h, n = {}, FNV_OFFSET, 0
    for bits in splitmix64(seed):
        regs = registers(type_, bits)
        if regs is None:
            continue
        for r in regs:
            for byte in (r >> 8, r & 0xFF):
                h = ((h ^ byte) * FNV_PRIME) & MASK
        n += 1
        if n in checkpoints:
            out[n] = f"{h:016x}"
            if n == max(checkpoints):
                return out


if __name__ == "__main__":
    seed, points = int(sys.argv[1]), {int(a) for a in sys.argv[2:]}
    for t in ("f32", "f64", "u16", "s16", "u32", "s32"):
        print(t, digests(t, seed, points))
