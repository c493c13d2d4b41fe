#!/usr/bin/env python3
"""Turns the benchmark's timings (Google Benchmark JSON, medians of the
repetitions), the callgrind counts and the Crc16 code check into the
Performance tables, and judges the targets.

    report.py --timings timings.json --icount icount.tsv --asm asm.txt
"""
import argparse
import subprocess
import sys

import gbench

BAUDS = (9600, 19200, 115200)
BITS_PER_CHAR = 11  # 8E1: start, 8 data, parity, stop


def silent_gap(baud):
    """The silence that must precede a frame: 3.5 characters, fixed at 1.75 ms above 19200 baud."""
    return 3.5 * BITS_PER_CHAR / baud if baud <= 19200 else 1.75e-3


def wire_seconds(chars, frames, baud):
    # Each exchange is two frames on the line, request and reply, each behind a gap.
    return chars * BITS_PER_CHAR / baud + 2 * frames * silent_gap(baud)


def load_timings(path):
    context, entries, errors = gbench.read(path)
    rows = {}
    for b in entries:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        rows[b["run"]] = b
    return context, rows, errors


def load_icount(path):
    counts = {}
    with open(path) as f:
        next(f)
        for line in f:
            name, ir, bc, bcm = line.rstrip("\n").split("\t")
            counts[name] = (float(ir), float(bc), float(bcm))
    return counts


def ns(v):
    if v >= 10000:
        return f"{v / 1000:,.1f} µs"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def machine():
    model, cores = "unknown", "?"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            k, _, v = line.partition(":")
            if k.strip() == "Model name":
                model = v.strip()
            if k.strip() == "CPU(s)":
                cores = v.strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return model, cores


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timings", required=True)
    ap.add_argument("--icount", required=True)
    ap.add_argument("--asm", required=True)
    a = ap.parse_args()
    context, t, errors = load_timings(a.timings)
    ic = load_icount(a.icount)
    asm = open(a.asm).read()
    out = []
    p = out.append

    def get(name):
        if name not in t:
            sys.exit(f"report.py: no timing for {name} in {a.timings}")
        return t[name]

    def instr(name):
        return f"{ic[name][0]:,.0f}" if name in ic else "–"

    # Rows in the order the benchmark registers them (the timings may be interleaved).
    order = [n for n in ic if n in t] + [n for n in t if n not in ic]
    keys = [n[len("Build/"):] for n in order if n.startswith("Build/") and "~" not in n]
    model, cores = machine()
    reps = max((r.get("repetitions", 1) for r in t.values()), default=1)
    p(f"Machine: {model}, {cores} cores, {context.get('mhz_per_cpu', '?')} MHz as reported. "
      f"Times: CPU time in ns, median of {reps} runs. Instructions: callgrind, per operation, "
      "counting only what runs inside DllFun (the host's callback included) or inside a baseline.")
    p("")
    call = get("Call/unserved_opcode")["ns"]
    p(f"A call that the driver serves with nothing (unserved operation code) costs {ns(call)} ns "
      f"and {instr('Call/unserved_opcode')} instructions: the export, the host's callback and the routing.")
    p("")

    # Builds
    p("| build | bytes sealed | ns | instr. | table CRC, same bytes | × table CRC | memcpy, same bytes "
      "| bitwise CRC + write | × CRC + write | less the call, × CRC + write | instr. × CRC + write |")
    p("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    build_ratio, build_alone, build_icount = [], [], []
    for k in keys:
        r = get(f"Build/{k}")
        tab, mem, seal = (get(f"Build/{k}~{s}")["ns"] for s in ("tablecrc", "memcpy", "seal"))
        ratio, alone = r["ns"] / seal, (r["ns"] - call) / seal
        build_ratio.append((ratio, k))
        build_alone.append((alone, k))
        seal_ic = ic.get(f"Build/{k}~seal")
        ic_ratio = ic[f"Build/{k}"][0] / seal_ic[0] if seal_ic and f"Build/{k}" in ic else None
        if ic_ratio is not None:
            build_icount.append((ic_ratio, k))
        p(f"| {k} | {int(r['crc_bytes'])} | {ns(r['ns'])} | {instr('Build/' + k)} | {ns(tab)} | "
          f"{r['ns'] / tab:.1f} | {ns(mem)} | {ns(seal)} | {ratio:.2f} | {alone:.2f} | "
          f"{'–' if ic_ratio is None else f'{ic_ratio:.2f}'} |")
    p("")

    # Checks
    checks = [n for n in order if n.startswith("Check/") and "~" not in n]
    p("| check of a reply | bytes under CRC | bytes moved | ns | instr. | table CRC, same bytes | × table CRC "
      "| memcpy, same bytes |")
    p("|---|--:|--:|--:|--:|--:|--:|--:|")
    for n in checks:
        r = get(n)
        tab, mem = get(n + "~tablecrc")["ns"], get(n + "~memcpy")["ns"]
        p(f"| {n[len('Check/'):]} | {int(r['crc_bytes'])} | {int(r['moved_bytes'])} | {ns(r['ns'])} | "
          f"{instr(n)} | {ns(tab)} | {r['ns'] / tab:.1f} | {ns(mem)} |")
    p("")
    p("A reply that fails its CRC is not moved, so the two rows of a kind differ by the data move alone; "
      "the instruction counts show it best.")
    p("")

    # Transactions
    p("| transaction (build + every check) | frames | bytes on the wire | bytes under CRC | ns | instr. "
      "| table CRC, same bytes | × table CRC | wire ms at 9600 / 19200 / 115200 | CPU : wire at 9600 "
      "| at 19200 | at 115200 |")
    p("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    worst = None
    for k in keys:
        n = f"Txn/{k}"
        r = get(n)
        tab = get(n + "~tablecrc")["ns"]
        frames, chars = int(r["frames"]), int(r["wire_chars"])
        wires = [wire_seconds(chars, frames, b) for b in BAUDS]
        fracs = [w * 1e9 / r["ns"] for w in wires]
        if worst is None or fracs[2] < worst[0]:
            worst = (fracs[2], k, r["ns"], wires[2])
        p(f"| {k} | {frames} | {chars} | {int(r['crc_bytes'])} | {ns(r['ns'])} | {instr(n)} | {ns(tab)} | "
          f"{r['ns'] / tab:.1f} | {' / '.join(f'{w * 1e3:,.1f}' for w in wires)} | "
          + " | ".join(f"1 : {f:,.0f}" for f in fracs) + " |")
    p("")
    p("Wire time: 11 bits a character (8E1), and each frame, request and reply, behind a silent gap of "
      "3.5 characters (1.75 ms above 19200 baud). The device's turnaround is not counted, so a real "
      "transaction takes longer and the CPU share is smaller still.")
    p("")

    # Crc16
    p("| Crc16, bytes | ns | ns a byte | instr. | table CRC | × table CRC | slice-by-8 | × slice-by-8 | memcpy |")
    p("|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    crc_tab, crc_s8 = {}, {}
    for size in (6, 8, 25, 73, 255, 7300):
        n = f"Crc16/{size}"
        r, tab, s8, mem = (get(n)["ns"], get(n + "~tablecrc")["ns"], get(n + "~slice8")["ns"],
                           get(n + "~memcpy")["ns"])
        crc_tab[size], crc_s8[size] = r / tab, r / s8
        p(f"| {size} | {ns(r)} | {r / size:.2f} | {instr(n)} | {ns(tab)} | {r / tab:.2f} | {ns(s8)} | "
          f"{r / s8:.2f} | {ns(mem)} |")
    p("")
    p("Crc16 is the driver's src/frames/crc.cpp compiled into the benchmark with the same flags "
      "(the library exports only DllFun); every other row goes through DllFun of the loaded library.")
    p("")
    kinds = [("zeros", "Crc16data/zeros"), ("0xFF", "Crc16data/ones"), ("random", "Crc16data/random")]
    p("Crc16 over 256 bytes of " + ", ".join(
        f"{label}: {ns(get(n)['ns'])} ns, {instr(n)} instr., "
        f"{ic[n][2]:.0f} mispredicted branch{'' if round(ic[n][2]) == 1 else 'es'}" if n in ic else f"{label}: {ns(get(n)['ns'])} ns"
        for label, n in kinds) + ".")
    same_ir = all(n in ic for _, n in kinds) and len({ic[n][0] for _, n in kinds}) == 1 \
        and len({ic[n][1] for _, n in kinds}) == 1
    p("")

    # Targets
    verdict = lambda ok: "holds" if ok else "DOES NOT HOLD"
    p("Targets:")
    p("")
    p(f"- Full transaction below 1/10,000 of its wire time at 115200 baud: {verdict(worst[0] > 10000)}. "
      f"Tightest: {worst[1]}, {ns(worst[2])}{'' if worst[2] >= 10000 else ' ns'} against {worst[3] * 1e3:.2f} ms, 1 : {worst[0]:,.0f}.")
    worst_b, worst_a = max(build_ratio), max(build_alone)
    p(f"- Each builder at most 1.2 × the bitwise CRC over the bytes it seals plus writing them: "
      f"{verdict(worst_b[0] <= 1.2)} through DllFun (highest {worst_b[0]:.2f}, {worst_b[1]}); "
      f"{verdict(worst_a[0] <= 1.2)} for the builder less the call's fixed cost (highest {worst_a[0]:.2f}, "
      f"{worst_a[1]}); by instruction counts {verdict(max(build_icount)[0] <= 1.2)} (highest "
      f"{max(build_icount)[0]:.2f}, {max(build_icount)[1]}).")
    asm_ok = "RESULT: PASS" in asm
    p(f"- Crc16 without a table or a data-decided branch: {verdict(asm_ok and same_ir)} (machine code: "
      f"{'no operand that could reach a table, no call' if asm_ok else 'see the code check'}; "
      f"equal instruction and branch counts over zeros, 0xFF and random data: {'yes' if same_ir else 'no'}).")
    worst_tab = max(crc_tab.items(), key=lambda kv: kv[1])
    p(f"- Crc16 at least as fast as the one-lookup table CRC on these rows: {verdict(worst_tab[1] <= 1)} "
      f"(highest Crc16 : table {worst_tab[1]:.2f}, at {worst_tab[0]} bytes; every length from 6 to 7300 is in "
      "the sweep of plcrtu_crcspeed).")
    p(f"- Crc16 within 1.5 × slice-by-8 at 255 and 7300 bytes: "
      f"{verdict(crc_s8[255] <= 1.5 and crc_s8[7300] <= 1.5)} ({crc_s8[255]:.2f} and {crc_s8[7300]:.2f}).")
    gbench.print_report(out, errors)
    return 1 if errors or not asm_ok or not same_ir else 0


if __name__ == "__main__":
    sys.exit(main())
