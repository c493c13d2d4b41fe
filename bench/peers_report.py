#!/usr/bin/env python3
"""The peer table: plcrtu, libmodbus and pymodbus's RTU framer on the same
rows, with peer ÷ plcrtu for each, and the verdicts.

    peers_report.py --cases cases.tsv --timings peers.json --pymodbus pymodbus.json

peers.json is Google Benchmark's JSON of plcrtu_peers (with repetitions: the
median counts, and the spread is the lowest and highest run); pymodbus.json
is what peers_pymodbus.py writes.
"""
import argparse
import json
import sys

import gbench


def load_gbench(path):
    _, entries, errors = gbench.read(path)
    runs = {}
    for b in entries:
        if b.get("run_type") != "aggregate":
            runs.setdefault(b["run"], []).append(b["ns"])
    stats = {}
    for name, v in runs.items():
        v = sorted(v)
        stats[name] = {"ns": v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2,
                       "min": v[0], "max": v[-1], "runs": len(v)}
    return stats, errors


def ns(v):
    if v >= 10000:
        return f"{v / 1000:,.1f} µs"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", required=True)
    ap.add_argument("--timings", required=True)
    ap.add_argument("--pymodbus", required=True)
    a = ap.parse_args()
    rows = [line.rstrip("\n").split("\t")[:2] for line in open(a.cases)]
    t, errors = load_gbench(a.timings)
    with open(a.pymodbus) as f:
        py = json.load(f)

    out = []
    p = out.append
    runs = max((s["runs"] for s in t.values()), default=0)
    p(f"CPU time per operation in ns, median of {runs} runs (plcrtu, libmodbus: Google Benchmark, "
      f"interleaved in one program) and of {max((r['runs'] for r in py.values()), default=0)} "
      "(pymodbus: timeit, right after); the spread is the fastest and slowest run.")
    p("")
    p("| row | plcrtu | libmodbus | libmodbus ÷ plcrtu | pymodbus | pymodbus ÷ plcrtu | spread: plcrtu / libmodbus / pymodbus |")
    p("|---|--:|--:|--:|--:|--:|---|")
    lib_ratios, py_ratios = [], []
    for key, label in rows:
        d, lib = t.get(f"Peer/{key}/plcrtu"), t.get(f"Peer/{key}/libmodbus")
        pm = py.get(key)
        if not d or not lib or not pm:
            sys.exit(f"peers_report.py: no timing for {key}")
        lr, pr = lib["ns"] / d["ns"], pm["ns"] / d["ns"]
        lib_ratios.append((lr, key))
        py_ratios.append((pr, key))
        spread = " / ".join(f"{ns(s['min'])}–{ns(s['max'])}" for s in (d, lib, pm))
        p(f"| {label} | {ns(d['ns'])} | {ns(lib['ns'])} | {lr:.2f} | {ns(pm['ns'])} | {pr:,.0f} | {spread} |")
    p("")
    verdict = lambda ok: "holds" if ok else "DOES NOT HOLD"
    lo_l, lo_p = min(lib_ratios), min(py_ratios)
    p(f"- plcrtu ahead of libmodbus on every row: {verdict(lo_l[0] > 1)} (lowest libmodbus ÷ plcrtu "
      f"{lo_l[0]:.2f}, {lo_l[1]}).")
    p(f"- plcrtu at least 100 times ahead of pymodbus on every row: {verdict(lo_p[0] >= 100)} (lowest "
      f"{lo_p[0]:,.0f}, {lo_p[1]}).")
    gbench.print_report(out, errors)
    return 1 if errors or lo_l[0] <= 1 or lo_p[0] < 100 else 0


if __name__ == "__main__":
    sys.exit(main())
