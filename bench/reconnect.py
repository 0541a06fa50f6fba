#!/usr/bin/python3
"""Times how soon complay takes a port up again when it comes back, and what waiting costs.

    reconnect.py [--quick]

The virtual device vanishes at every second command and is published again 300 to 380 ms later
on a new terminal (five runs, so that the republishing falls at different points of complay's
100 ms retries); complay waits, reopens the port and sends the interrupted command again. Reported:
the time from the device's republishing (its "back" log line) to the first byte of the next
command it receives, median and worst over the reconnects; and complay's CPU time while it
waits for a port that does not come back, as a share of one core.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build")
COMPLAY = os.path.join(BUILD, "complay")
DEVICE = os.path.join(BUILD, "complay-device")
QUICK = "--quick" in sys.argv

work = tempfile.mkdtemp(prefix="complay-reconnect-")
ports = os.path.join(work, "ports")
log = os.path.join(work, "device.log")
os.mkdir(ports)


def device(*options):
    process = subprocess.Popen([DEVICE, "--ports", ports, "--name", "com1", "--instant",
                                "--log", log, *options], stdout=subprocess.PIPE)
    process.stdout.readline()
    return process


def play(lines, wait_s):
    script = os.path.join(work, "script.txt")
    with open(script, "w") as out:
        out.writelines(f"{i % 10},20\n" for i in range(lines))
    environment = dict(os.environ, COMPLAY_PORTS=ports, COMPLAY_PORT_WAIT=str(wait_s))
    process = subprocess.Popen([COMPLAY, script], stdout=subprocess.DEVNULL, env=environment)
    _, status, usage = os.wait4(process.pid, 0)
    return os.waitstatus_to_exitcode(status), usage


def reconnect_delays(replug_ms, reconnects):
    dev = device("--vanish-after", "2", "--replug-after", str(replug_ms))
    status, _ = play(2 * reconnects + 1, 60)
    dev.terminate()
    dev.wait()
    delays = []
    back = None
    with open(log) as lines:
        for line in lines:
            kind, first = line.split()[:2]
            if kind == "back":
                back = float(first)
            elif kind == "command" and back is not None:
                delays.append((float(first) - back) * 1000)
                back = None
    return status, delays


def waiting_cpu(wait_s):
    dev = device("--vanish-after", "1")
    started = time.monotonic()
    status, usage = play(3, wait_s)
    seconds = time.monotonic() - started
    dev.terminate()
    dev.wait()
    return status, (usage.ru_utime + usage.ru_stime) / seconds


def main():
    delays = []
    statuses = set()
    for replug_ms in range(300, 400, 20):
        status, run_delays = reconnect_delays(replug_ms, 2 if QUICK else 6)
        statuses.add(status)
        delays += run_delays
    wait_s = 3 if QUICK else 10
    gone_status, cpu_share = waiting_cpu(wait_s)
    print(f"Reconnects: {len(delays)} (statuses {sorted(statuses)}); a wait of {wait_s} s for a port that "
          f"does not come back (status {gone_status}, 4 expected).")
    print()
    print("| figure | complay | target |")
    print("|---|---:|---|")
    print(f"| port back to first byte of the next command, median (ms) | "
          f"{statistics.median(delays):.1f} | ≤ 150 |")
    print(f"| port back to first byte of the next command, worst (ms) | {max(delays):.1f} |  |")
    print(f"| CPU while waiting (% of a core) | {100 * cpu_share:.2f} | ≤ 1 |")


if __name__ == "__main__":
    try:
        main()
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
