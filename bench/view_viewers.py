#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The board's throughput with pages following its live view: value reads per second of
# gpio_ops_bench's read_value (each one an open, a read and a close the board logs and every
# page is sent) under `simboard run --view --clock real`, with 0, 1 and 10 viewers that take
# the view's event stream as fast as it comes.
#
#   view_viewers.py SIMBOARD GPIO_OPS_BENCH OUT_DIR [SECONDS] [ROUNDS]
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading

VIEWERS = (0, 1, 10)


def follow(port, token, stop, taken, index):
    """One viewer: reads the event stream until the board closes it or the run is over;
    taken[index] counts its bytes, or is the status of a refusal."""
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


def one_run(simboard, bench, out_dir, seconds, viewers, index):
    result = os.path.join(out_dir, f"view-{viewers}-{index}.json")
    command = [simboard, "run", "--view", "--clock", "real"]
    if viewers:
        command.append("--view-wait")  # the reads start once the first page follows
    command += ["--", bench, "--benchmark_filter=^read_value/",
                f"--benchmark_min_time={seconds}", "--benchmark_out_format=json",
                f"--benchmark_out={result}"]
    board = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
    address = None
    while address is None:
        line = board.stderr.readline()
        if not line:
            raise RuntimeError("simboard ended before it printed the view's address")
        address = re.search(r"live view at http://127\.0\.0\.1:(\d+)/\?token=(\w+)", line)
    port, token = int(address.group(1)), address.group(2)
    stop = threading.Event()
    taken = [0] * viewers
    threads = [threading.Thread(target=follow, args=(port, token, stop, taken, i), daemon=True)
               for i in range(viewers)]
    for thread in threads:
        thread.start()
    status = None
    for line in board.stderr:
        ended = re.search(r"the command ended with status (\d+)", line)
        if ended:
            status = int(ended.group(1))
            break
    stop.set()
    board.terminate()  # the view stays until Ctrl-C
    board.wait()
    for thread in threads:
        thread.join(timeout=10)
    if status != 0:
        raise RuntimeError(f"gpio_ops_bench ended with status {status}")
    if any(t < 0 for t in taken):
        raise RuntimeError(f"a viewer was refused: {taken}")
    with open(result) as f:
        entry = next(b for b in json.load(f)["benchmarks"] if b["name"].startswith("read_value/"))
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[entry["time_unit"]]
    return 1 / (entry["real_time"] * unit), sum(taken)


def main():
    simboard, bench, out_dir = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    os.makedirs(out_dir, exist_ok=True)
    rates = {n: [] for n in VIEWERS}
    sent = {n: [] for n in VIEWERS}
    # Rounds of every setting in turn, so that a busy spell of the machine falls on all alike.
    for index in range(rounds):
        for viewers in VIEWERS:
            rate, taken = one_run(simboard, bench, out_dir, seconds, viewers, index)
            rates[viewers].append(rate)
            sent[viewers].append(taken)
    base = statistics.median(rates[0])
    print(f"{'viewers':>8} {'reads/s (median)':>17} {'of 0 viewers':>13} {'sent to pages':>14}")
    for viewers in VIEWERS:
        rate = statistics.median(rates[viewers])
        print(f"{viewers:>8} {rate:>17.0f} {rate / base:>12.0%} "
              f"{statistics.median(sent[viewers]) / 1e6:>11.1f} MB")


if __name__ == "__main__":
    main()
