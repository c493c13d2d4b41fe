"""Reading Google Benchmark's JSON output, for the report scripts."""
import json

TIME_SCALE = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def read(path):
    """(context, entries, errors) of a Google Benchmark JSON file: every entry
    that ran, with its CPU time in nanoseconds as "ns" and its run's name as
    "run", and a message for each that failed."""
    with open(path) as f:
        data = json.load(f)
    entries, errors = [], []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.append(f'{b["name"]}: {b.get("error_message", "failed")}')
            continue
        entries.append(dict(b, ns=b["cpu_time"] * TIME_SCALE[b.get("time_unit", "ns")],
                            run=b.get("run_name", b["name"])))
    return data.get("context", {}), entries, errors


def print_report(lines, errors):
    """Prints a report's lines, then the rows that failed their own check."""
    if errors:
        lines += ["", "Rows that failed their own check:"] + [f"- {e}" for e in errors]
    print("\n".join(lines))
