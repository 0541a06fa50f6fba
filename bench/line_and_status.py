#!/usr/bin/python3
"""What a chosen line and the status line cost complay, on the virtual device.

    line_and_status.py [--quick]

Prints two Markdown tables. The first: per-line overhead, CPU time per line and pause error at
19200 baud (COMPLAY_LINE unset), 115200 and 1000000, for complay and the pyserial peer at the same
speed, with the ratio; then whether a device streaming at 200 KB/s (2 Mbit/s) through a 4-second
pause is shown whole after it, without ever being held back, and what taking it in costs. The second: complay's per-line overhead and CPU time per line with its
standard error on a pseudo-terminal (the status line shown, the transcript going to a file) and
on /dev/null (not shown). The measures are bench.py's.
"""
import os
import pty
import statistics
import subprocess
import sys
import time
import threading

import bench

QUICK = "--quick" in sys.argv
LINES = 100 if QUICK else 500
RUNS = 2 if QUICK else 5
SPEEDS = (None, 115200, 1000000)


def with_line(speed):
    if speed is None:
        os.environ.pop("COMPLAY_LINE", None)
    else:
        os.environ["COMPLAY_LINE"] = str(speed)


def peer_at(speed):
    """bench.py's peer opens its port at 19200; at another speed it is told through its
    environment, as complay is."""
    os.environ["PEER_BAUD"] = str(speed or 19200)


def per_line(program):
    overhead, _, cpu = bench.overhead(program, LINES, [0] * LINES, RUNS)
    errors = bench.pause_errors(program, 10 if QUICK else 30)
    return statistics.median(overhead), statistics.median(cpu), errors


def stream_through_pause(size):
    """A stream at 2 Mbit/s (200 KB/s) that comes during a 4-second pause: how many of its bytes
    are shown after it, whether they are all of it, once and in order, whether the device was
    ever held back (a UART would have dropped bytes), and complay's CPU time over the run as a
    share of one core."""
    with_line(2000000)
    script = bench.write_script("stream.txt", ["1,4000 streaming\n"])
    output = os.path.join(bench.work, "stream-output")
    log = os.path.join(bench.work, "stream.log")
    # Not bench.Device, which answers at once: this one keeps the line's pace.
    paced = subprocess.Popen([bench.DEVICE, "--ports", bench.ports, "--name", "com1",
                              "--flood-once", str(size), "--log", log], stdout=subprocess.PIPE)
    paced.stdout.readline()
    try:
        with open(output, "wb") as out:
            started = time.monotonic()
            process = subprocess.Popen([bench.COMPLAY, script], stdout=out,
                                       env=dict(os.environ, COMPLAY_PORTS=bench.ports))
            _, _, usage = os.wait4(process.pid, 0)
            cpu_share = (usage.ru_utime + usage.ru_stime) / (time.monotonic() - started)
    finally:
        paced.terminate()
        paced.wait()
    with open(output, "rb") as shown:
        text = shown.read()
    with open(log) as lines:
        held = any(line.startswith("held ") for line in lines)
    digits = bytes(c for c in text.replace(b"sleep 4000.  streaming\r\n", b"") if 48 <= c <= 57)
    expected = bench.flood_digits(size)
    return len(digits) * 16 // 14, digits == expected, held, cpu_share


def on_terminal(measure):
    """Runs measure() with this process's standard error, which the programs inherit, on a
    pseudo-terminal that a thread reads."""
    master, slave = pty.openpty()
    saved = os.dup(2)
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            try:
                os.read(master, 65536)
            except OSError:
                return

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    os.dup2(slave, 2)
    try:
        return measure()
    finally:
        os.dup2(saved, 2)
        stop.set()
        os.close(slave)
        os.close(master)


def main():
    rows = []
    for speed in SPEEDS:
        with_line(speed)
        peer_at(speed)
        print(f"measuring at {speed or 19200} ...", file=sys.stderr)
        mine = per_line("complay")
        theirs = per_line("peer")
        rows.append((speed or 19200, mine, theirs))
    stream_size = 200000 if QUICK else 600000
    stream_shown, whole, held, stream_cpu = stream_through_pause(stream_size)
    with_line(None)
    print("measuring the status line ...", file=sys.stderr)
    shown = on_terminal(lambda: bench.overhead("complay", LINES, [0] * LINES, RUNS))
    with open(os.devnull, "w") as null:
        saved = os.dup(2)
        os.dup2(null.fileno(), 2)
        try:
            hidden = bench.overhead("complay", LINES, [0] * LINES, RUNS)
        finally:
            os.dup2(saved, 2)

    print("| line | per-line overhead, complay (ms) | peer (ms) | ÷ | CPU per line, complay (ms)"
          " | peer (ms) | ÷ | pause error at 10 / 100 ms, complay (ms) |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for speed, (overhead, cpu, errors), (peer_overhead, peer_cpu, _) in rows:
        print(f"| {speed} | {overhead:.3f} | {peer_overhead:.3f} | {overhead / peer_overhead:.3g}"
              f" | {cpu:.3f} | {peer_cpu:.3f} | {cpu / peer_cpu:.3g}"
              f" | {errors[10]:.3f} / {errors[100]:.3f} |")
    print()
    print(f"A stream of {stream_size} bytes at 200 KB/s during a 4-second pause: "
          f"{stream_shown} bytes shown after it, "
          f"{'all of it, in order' if whole else 'not all of it'}; the device "
          f"{'was held back' if held else 'was never held back'}; complay's CPU over the run: "
          f"{100 * stream_cpu:.2f}% of a core (target: under 5%).")
    print()
    print("| standard error | per-line overhead, median (ms) | CPU time per line, median (ms) |")
    print("|---|---:|---:|")
    for name, (overhead, _, cpu) in (("a terminal: the status line shown", shown),
                                     ("/dev/null: not shown", hidden)):
        print(f"| {name} | {statistics.median(overhead):.3f} | {statistics.median(cpu):.3f} |")


if __name__ == "__main__":
    try:
        main()
    finally:
        bench.shutil.rmtree(bench.work, ignore_errors=True)
