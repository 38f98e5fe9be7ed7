#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The board's throughput with pages following its live view: value reads per second of
# gpio_ops_bench's read_value (each one an open, a read and a close the board logs and every
# page is sent) under `simboard run --view --clock real`, with 0, 1 and 10 viewers that take
# the view's event stream as fast as it comes.
#
#   view_viewers.py SIMBOARD GPIO_OPS_BENCH OUT_DIR [SECONDS] [ROUNDS]
#
# The CPUs the script may use are split in three. The board's own threads (simboard's
# board-fuse, board-notify and board-edges) and gpio_ops_bench share the highest CPU, where
# they take turns as in tools/bench's "board, 1 CPU" setting; the rest of simboard (the view's
# server, which frames nothing per page and sends the pages their bytes) runs on the lower
# half of the others, and the viewers, each a process of its own as each page is a browser's,
# on the upper half. The figures then show what the pages cost the board's serving of file
# operations, not the CPU time that sending and reading the pages' bytes takes beside it.
# A second setting puts the view server on the board's CPU, where that sending comes out of
# the board's time. Beside each count: the bytes the pages took, and the CPU time of
# simboard's other threads (the view server) against the run's time.
import http.client
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import time

VIEWERS = (0, 1, 10)


def split_cpus():
    """The board's CPU, the view server's and the viewers'."""
    cpus = sorted(os.sched_getaffinity(0))
    board, rest = cpus[-1:], cpus[:-1] or cpus[-1:]
    half = (len(rest) + 1) // 2
    return set(board), set(rest[:half]), set(rest[half:] or rest)


def place_threads(pid, board_cpus, server_cpus):
    """Leaves simboard's board-* threads on the board's CPUs and moves the others, the view
    server's among them, onto the server's; the threads they start later go with them."""
    board = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                ours = f.read().startswith("board-")
            os.sched_setaffinity(int(tid), board_cpus if ours else server_cpus)
            board += ours
        except OSError:
            pass  # a thread that has ended
    if board == 0:
        raise RuntimeError("simboard has no thread named board-*")


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def server_seconds(pid):
    """CPU time simboard has taken, its board-* threads' left out."""
    total = cpu_seconds(f"/proc/{pid}/stat")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().startswith("board-"):
                    total -= cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass
    return total


def follow(port, token, stop, taken, index, cpus):
    """One viewer: reads the event stream until the board closes it or the run is over;
    taken[index] counts its bytes, or is the status of a refusal."""
    os.sched_setaffinity(0, cpus)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("GET", "/events", headers={"X-Board-Token": token})
        response = connection.getresponse()
        if response.status != 200:
            taken[index] = -response.status
            return
        while not stop.is_set():
            chunk = response.read1(65536)
            if not chunk:
                break
            taken[index] += len(chunk)
    except (OSError, http.client.HTTPException):
        pass  # the board went away mid-read: the run is over


def one_run(simboard, bench, out_dir, seconds, viewers, index, cpus):
    board_cpus, server_cpus, viewer_cpus = cpus
    result = os.path.join(out_dir, f"view-{viewers}-{index}.json")
    command = [simboard, "run", "--view", "--clock", "real"]
    if viewers:
        command.append("--view-wait")  # the reads start once the first page follows
    command += ["--", "taskset", "-c", cpu_list(board_cpus), bench,
                "--benchmark_filter=^read_value/",
                f"--benchmark_min_time={seconds}", "--benchmark_out_format=json",
                f"--benchmark_out={result}"]
    board = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, board_cpus))
    address = None
    while address is None:
        line = board.stderr.readline()
        if not line:
            raise RuntimeError("simboard ended before it printed the view's address")
        address = re.search(r"live view at http://127\.0\.0\.1:(\d+)/\?token=(\w+)", line)
    port, token = int(address.group(1)), address.group(2)
    place_threads(board.pid, board_cpus, server_cpus)
    started, server_before = time.monotonic(), server_seconds(board.pid)
    stop = multiprocessing.Event()
    taken = multiprocessing.Array("q", max(viewers, 1))
    pages = [multiprocessing.Process(target=follow, daemon=True,
                                     args=(port, token, stop, taken, i, viewer_cpus))
             for i in range(viewers)]
    for page in pages:
        page.start()
    status = None
    for line in board.stderr:
        ended = re.search(r"the command ended with status (\d+)", line)
        if ended:
            status = int(ended.group(1))
            break
    server = (server_seconds(board.pid) - server_before) / (time.monotonic() - started)
    stop.set()
    board.terminate()  # the view stays until Ctrl-C
    board.wait()
    for page in pages:
        page.join(timeout=10)
        if page.is_alive():
            page.kill()
    sent = list(taken)[:viewers]
    if status != 0:
        raise RuntimeError(f"gpio_ops_bench ended with status {status}")
    if any(t < 0 for t in sent):
        raise RuntimeError(f"a viewer was refused: {sent}")
    with open(result) as f:
        entry = next(b for b in json.load(f)["benchmarks"] if b["name"].startswith("read_value/"))
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[entry["time_unit"]]
    return 1 / (entry["real_time"] * unit), sum(sent), server


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def main():
    simboard, bench, out_dir = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    os.makedirs(out_dir, exist_ok=True)
    board_cpus, server_cpus, viewer_cpus = split_cpus()
    settings = {"apart": (board_cpus, server_cpus, viewer_cpus),
                "shared": (board_cpus, board_cpus, viewer_cpus)}
    results = {}
    for name, cpus in settings.items():
        runs = {n: [] for n in VIEWERS}
        # Rounds of every count in turn, so that a busy spell of the machine falls on all alike.
        for index in range(rounds):
            for viewers in VIEWERS:
                runs[viewers].append(one_run(simboard, bench, out_dir, seconds, viewers,
                                             f"{name}-{index}", cpus))
        results[name] = runs
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    with open(os.path.join(out_dir, "view.json"), "w") as f:
        json.dump({"cpus": {"board": sorted(board_cpus), "view server": sorted(server_cpus),
                            "viewers": sorted(viewer_cpus)},
                   "seconds": seconds, "load": float(load),
                   "runs": {name: {str(n): [{"reads_per_second": rate, "bytes_sent": taken,
                                             "view_server_cpus": busy}
                                            for rate, taken, busy in runs[n]]
                                   for n in VIEWERS}
                            for name, runs in results.items()}}, f, indent=1)
    print(f"live view: {rounds} rounds of {seconds:g} s; board (board-* threads) and "
          f"gpio_ops_bench on CPU {cpu_list(board_cpus)}, viewers on {cpu_list(viewer_cpus)}; "
          f"load average {load}")
    for name, runs in results.items():
        where = (f"on CPUs {cpu_list(server_cpus)}" if name == "apart"
                 else "on the board's CPU")
        print(f"view server {where}:")
        print(f"{'viewers':>8} {'reads/s (median)':>17} {'middle half':>13} {'of 0 viewers':>13} "
              f"{'sent to pages':>14} {'view server':>12}")
        base = statistics.median(rate for rate, _, _ in runs[0])
        for viewers in VIEWERS:
            rates = [rate for rate, _, _ in runs[viewers]]
            rate = statistics.median(rates)
            low, _, high = statistics.quantiles(rates, n=4) if rounds > 1 else [rate] * 3
            sent = statistics.median(taken for _, taken, _ in runs[viewers])
            busy = statistics.median(busy for _, _, busy in runs[viewers])
            print(f"{viewers:>8} {rate:>17.0f} {low:>6.0f}-{high:<6.0f} {rate / base:>12.1%} "
                  f"{sent / 1e6:>11.1f} MB {busy:>6.0%} of a CPU")


if __name__ == "__main__":
    main()
