#!/usr/bin/python3
"""Times complay and a pyserial peer side by side on the virtual device.

    bench.py [--quick]

Prints a Markdown table: per-line overhead, drift, pause error, CPU time per line, echo
throughput, start-up time and peak memory, each for complay and for the peer, with their ratio
and the ideal. --quick runs fewer and shorter scripts (for trying the bench, not for figures).
"""
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build")
COMPLAY = os.path.join(BUILD, "complay")
DEVICE = os.path.join(BUILD, "complay-device")
PEER = os.path.join(HERE, "peer.py")
QUICK = "--quick" in sys.argv

work = tempfile.mkdtemp(prefix="complay-bench-")
ports = os.path.join(work, "ports")
os.mkdir(ports)


class Device:
    """complay-device on com1 of the bench's port directory, logging each command's times. It
    answers at once, not at the line's speed: the bench times the programs, not the line."""

    def __init__(self, *options):
        self.log = os.path.join(work, "device.log")
        self.process = subprocess.Popen(
            [DEVICE, "--ports", ports, "--name", "com1", "--instant", "--log", self.log, *options],
            stdout=subprocess.PIPE)
        self.process.stdout.readline()

    def commands(self):
        """(first byte time, carriage return time) of each command, monotonic seconds."""
        with open(self.log) as log:
            return [tuple(map(float, line.split()[1:3])) for line in log
                    if line.startswith("command ")]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()


# Other programs that a bench plays scripts with: name -> the command line before the script.
OTHER_PROGRAMS = {}


def command_line(program, script):
    if program == "complay":
        return [COMPLAY, script]
    if program in OTHER_PROGRAMS:
        return OTHER_PROGRAMS[program] + [script]
    return [sys.executable, PEER, os.path.join(ports, "com1"), script]


def resident_peak_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(program, script):
    """Runs one program to its end, its output to a file: wall seconds, CPU seconds, peak resident
    size (kB, sampled from /proc while it runs: the peak that wait4 gives would count the pages
    of this Python process, which forked it), start time."""
    env = dict(os.environ, COMPLAY_PORTS=ports)
    with open(os.path.join(work, "output"), "wb") as output:
        start = time.monotonic()
        process = subprocess.Popen(command_line(program, script), stdout=output, env=env)
        peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], resident_peak_kb(process.pid))
                done.wait(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        _, status, usage = os.wait4(process.pid, 0)
        done.set()
        sampler.join()
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{program} ended with status {process.returncode}")
    return wall, usage.ru_utime + usage.ru_stime, peak[0], start


def write_script(name, lines):
    path = os.path.join(work, name)
    with open(path, "w") as script:
        script.writelines(lines)
    return path


def overhead(program, lines, pauses_ms, runs):
    """Per-line overhead (ms) of each run, total drift (ms) of each run, CPU per line (ms)."""
    script = write_script("overhead.txt", [f"1X,{p}\n" if p else "1X\n" for p in pauses_ms])
    ideal = lines * 0.010 + sum(pauses_ms) / 1000
    per_line, drift, cpu = [], [], []
    with Device():
        for _ in range(runs):
            wall, cpu_seconds, _, _ = run(program, script)
            per_line.append((wall - ideal) / lines * 1000)
            drift.append((wall - ideal) * 1000)
            cpu.append(cpu_seconds / lines * 1000)
    return per_line, drift, cpu


def pause_errors(program, repeats):
    """For pauses of 1, 10 and 100 ms: the measured pause minus the asked one (ms), from the
    device's times of consecutive commands, less the same gap for a pause of 0."""
    gaps = {}
    for pause in (0, 1, 10, 100):
        script = write_script("pause.txt", [f"1,{pause}\n"] * repeats)
        with Device() as device:
            run(program, script)
            times = [cr for _, cr in device.commands()]
        gaps[pause] = statistics.median(b - a for a, b in zip(times, times[1:])) * 1000
    return {pause: gaps[pause] - gaps[0] - pause for pause in (1, 10, 100)}


def flood_digits(size):
    """The digits of the device's numbered 16-byte lines in `size` bytes."""
    return b"".join(b"%014d" % n for n in range(size // 16))


def echo_throughput(program, size):
    """Bytes per second of a large reply reaching standard output, and whether every digit of
    the device's numbered lines arrived once and in order."""
    script = write_script("echo.txt", ["1;go\n"] + ["\n"] * 400)
    expected = flood_digits(size)
    env = dict(os.environ, COMPLAY_PORTS=ports)
    received, first, last = bytearray(), None, None
    with Device("--flood-once", str(size)):
        process = subprocess.Popen(command_line(program, script), stdout=subprocess.PIPE, env=env)
        deadline = time.monotonic() + 180
        digits = 0
        while digits < len(expected) and time.monotonic() < deadline:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            now = time.monotonic()
            first = first or now
            last = now
            received += chunk
            digits += sum(1 for c in chunk if 48 <= c <= 57)
        process.send_signal(signal.SIGTERM)
        process.wait()
    shown = bytes(c for c in received.replace(b";go", b"") if 48 <= c <= 57)
    return size / (last - first), shown == expected


def startup(program, runs):
    """Seconds from starting the process to the first byte at the device."""
    script = write_script("start.txt", ["1\n"])
    times = []
    for _ in range(runs):
        with Device() as device:
            _, _, _, start = run(program, script)
            times.append(device.commands()[0][0] - start)
    return times


def peak_memory(program, lines):
    script = write_script("memory.txt", [f"{i % 10};line {i}\n" for i in range(lines)])
    with Device("--silent"):
        return run(program, script)[2]


def main():
    lines = 100 if QUICK else 500
    runs = 2 if QUICK else 5
    long_script = 500 if QUICK else 5000
    results = {}
    for program in ("complay", "peer"):
        print(f"measuring {program} ...", file=sys.stderr)
        r = results[program] = {}
        r["overhead"], _, r["cpu"] = overhead(program, lines, [0] * lines, runs)
        pauses = [(1, 2, 5, 20)[i % 4] for i in range(lines)]
        r["drift_per_line"], r["drift"], _ = overhead(program, lines, pauses, runs)
        r["pause"] = pause_errors(program, 10 if QUICK else 30)
        r["echo"], r["echo_intact"] = echo_throughput(program, 1 << 20)
        r["start"] = startup(program, 5 if QUICK else 20)
        r["memory_short"] = peak_memory(program, 20)
        r["memory_long"] = peak_memory(program, long_script)

    c, p = results["complay"], results["peer"]
    rows = [
        ("per-line overhead, median (ms)", statistics.median(c["overhead"]),
         statistics.median(p["overhead"]), "0", "≤ 0.2"),
        ("per-line overhead, worst run (ms)", max(c["overhead"]), max(p["overhead"]), "0", ""),
        (f"drift of {lines} lines with pauses, median (ms)", statistics.median(c["drift"]),
         statistics.median(p["drift"]), "0", "≤ 100"),
        (f"drift of {lines} lines with pauses, worst (ms)", max(c["drift"]), max(p["drift"]),
         "0", ""),
    ]
    for pause in (1, 10, 100):
        rows.append((f"pause error at {pause} ms (ms)", c["pause"][pause], p["pause"][pause],
                     "0", "within ±0.2"))
    rows += [
        ("CPU time per line (ms)", statistics.median(c["cpu"]), statistics.median(p["cpu"]),
         "0", "≤ peer ÷ 20"),
        ("echo throughput (MB/s)", c["echo"] / 1e6, p["echo"] / 1e6, "", "≥ 1"),
        ("start-up to first byte, median (ms)", statistics.median(c["start"]) * 1000,
         statistics.median(p["start"]) * 1000, "0", "< 2"),
        ("peak memory, 20 lines (MB)", c["memory_short"] / 1024, p["memory_short"] / 1024, "",
         "< 4"),
        (f"peak memory, {long_script} lines (MB)", c["memory_long"] / 1024,
         p["memory_long"] / 1024, "", "same as 20 lines"),
    ]
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(line.split(":", 1)[1].strip() for line in info if "model name" in line)
    except (OSError, StopIteration):
        pass
    print(f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}; "
          f"{datetime.date.today()}; {'quick run' if QUICK else 'full run'}.")
    print(f"Echo: 1 MiB reply; every digit arrived once and in order: "
          f"complay {'yes' if c['echo_intact'] else 'NO'}, peer {'yes' if p['echo_intact'] else 'NO'}.")
    print()
    print("| figure | complay | peer (pyserial) | complay ÷ peer | ideal | target |")
    print("|---|---:|---:|---:|---:|---|")
    for name, mine, theirs, ideal, target in rows:
        ratio = f"{mine / theirs:.3g}" if theirs else "-"
        print(f"| {name} | {mine:.3f} | {theirs:.3f} | {ratio} | {ideal} | {target} |")


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(work, ignore_errors=True)
