#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints one table from the benchmarks' JSON outputs: each operation beside its floor.

Arguments: SETTING=FILE[,FILE...] ... (each FILE written with --benchmark_out_format=json,
one per run of the setting). Within a run, figures are the median over repetitions of each
repetition's per-call median and 99th percentile. Over several runs, each figure is the
median over the runs, and a ratio is the median of each run's ratio to its own floor.
"""
import json
import statistics
import sys

BUSY_WAIT_US = [1, 5, 40, 99]
SLEEP_US = [100, 1000]


def load_one(path):
    """{benchmark name: counters} for the median aggregates (or plain runs) of one file."""
    figures = {}
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    for run in data["benchmarks"]:
        if run.get("error_occurred"):
            continue
        name = run["run_name"].removesuffix("/manual_time")
        aggregate = run.get("aggregate_name")
        if aggregate not in (None, "median"):
            continue
        if aggregate is None and name in figures:
            continue
        figures[name] = run
    return figures


def load(files):
    """{(setting, benchmark name): [counters of each run, or None where it did not run]}."""
    figures = {}
    for setting, paths in files:
        runs = [load_one(path) for path in paths.split(",")]
        for name in {name for run in runs for name in run}:
            figures[(setting, name)] = [run.get(name) for run in runs]
    return figures


def fmt(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.0f} µs"
    return f"{ns / 1e3:.2f} µs"


def fmt_slack(ns):
    return f"{ns / 1000:g} µs" if ns >= 1000 else f"{ns:g} ns"


def rows(figures, settings):
    """(operation, setting, benchmark, floor text, floor benchmark or ns, target) per row.

    A target is ("ratio", limit) on median / floor or ("over", ns) on median - requested.
    """
    for setting in settings["gpio"]:
        yield ("read_value", setting, "read_value", "open, read, close", "read_floor_open_read_close", ("ratio", 1.10))
        yield ("read_value", setting, "read_value", "pread, kept open", "read_floor_pread_kept_open", None)
        yield ("FUSE request (pread, kept open)", setting, "read_floor_pread_kept_open", "minimal FUSE server", "fuse_floor_pread_kept_open", ("ratio", 1.15))
        yield ("open, read, close", setting, "read_floor_open_read_close", "minimal FUSE server", "fuse_floor_open_read_close", None)
        yield ("set_value(int, int)", setting, "set_value", "spawn sh -c, wait", "set_floor_spawn_wait", ("ratio", 1.10))
        yield ("set_value(int, int)", setting, "set_value", "direct write", "set_floor_direct_write", None)
        yield ("gpio_init, exported", setting, "gpio_init_exported", "access, 2 bare writes", "gpio_init_exported_floor", None)
        yield ("gpio_init, not exported", setting, "gpio_init_not_exported", "spawned export + the above", "gpio_init_not_exported_floor", None)
        yield ("DHT12 poll period", setting, "dht12_poll_period", "5 µs asked", 5000, None)
        yield ("DHT12 poll period", setting, "dht12_poll_period", "bare read + 5 µs wait", "dht12_poll_floor", None)
        yield ("get-values (character device)", setting, "chardev_get_values", "read_value", "read_value", ("ratio", 1.00))
    for setting in settings["timing"]:
        for function in ("delayMicrosecondsHard", "delayMicroseconds"):
            for us in BUSY_WAIT_US + SLEEP_US:
                busy = function == "delayMicrosecondsHard" or us < 100
                target = ("over", 1000) if busy else (("over", 20000) if us == 1000 else None)
                yield (f"{function}({us})", setting, f"{function}/{us}", f"{us} µs asked", us * 1000, target)
        for us in (1000, 2000, 10000):
            yield (f"usleep({us}), slack {{slack}}", setting, f"usleep/{us}", f"{us} µs asked", us * 1000, ("over", 20000) if us == 1000 else None)
        yield ("usleep(1000), default slack {slack}", setting, "usleep_default_slack/1000", "1000 µs asked", 1000000, None)


def main(argv):
    files = [tuple(arg.split("=", 1)) for arg in argv[1:]]
    figures = load(files)
    settings = {"gpio": [], "timing": []}
    for setting, _ in files:
        kind = "timing" if any(s == setting and n.startswith("usleep") for s, n in figures) else "gpio"
        settings[kind].append(setting)
    header = ["operation", "setting", "median", "p99", "floor", "ratio", "target", "met?"]
    table = []
    for operation, setting, name, floor_text, floor, target in rows(figures, settings):
        runs = figures.get((setting, name))
        if runs is None:
            continue
        floors = [floor] * len(runs) if isinstance(floor, (int, float)) else figures.get((setting, floor))
        if floors is None:
            continue
        # Only the runs that timed both the operation and its floor.
        pairs = [(run, f if isinstance(f, (int, float)) else f["median_ns"]) for run, f in zip(runs, floors) if run is not None and f is not None]
        if not pairs:
            continue
        median = statistics.median(run["median_ns"] for run, _ in pairs)
        p99 = statistics.median(run["p99_ns"] for run, _ in pairs)
        floor_ns = statistics.median(f for _, f in pairs)
        ratio = statistics.median(run["median_ns"] / f for run, f in pairs)
        slack = pairs[0][0].get("timer_slack_ns")
        if slack is not None:
            operation = operation.format(slack=fmt_slack(slack))
        if target is None:
            target_text, met = "", ""
        elif target[0] == "ratio":
            target_text, met = f"≤ {target[1]:.2f}×", "yes" if ratio <= target[1] else "NO"
        else:
            over = statistics.median(run["median_ns"] - f for run, f in pairs)
            target_text = f"+≤ {target[1] / 1000:g} µs"
            met = f"{'yes' if over <= target[1] else 'NO'} ({over / 1000:+.1f} µs)"
        table.append([operation, setting, fmt(median), fmt(p99), floor_text if isinstance(floor, (int, float)) else f"{floor_text}: {fmt(floor_ns)}", f"{ratio:.2f}×", target_text, met])
    widths = [max(len(r[i]) for r in table + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table:
        print(line(row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
