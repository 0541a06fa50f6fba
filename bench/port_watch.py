#!/usr/bin/python3
"""What watching the port while complay waits costs, on the virtual device.

    port_watch.py [--quick] [--before PATH]

Prints a Markdown table: per-line overhead (500 lines, five runs, median), CPU time per line and
pause error at 1, 10 and 100 ms, for complay; for the plain C loop of bare_loop.c, the same cycle
with nothing else, whose overhead complay's must stay under; and, with --before, for an earlier
complay (a build of the program before the port was watched, say). Then a stream at 200 KB/s
through a 4-second pause, as line_and_status.py plays it, with complay's CPU time over the run.
The measures are bench.py's.
"""
import os
import statistics
import subprocess
import sys

import bench
import line_and_status

HERE = os.path.dirname(os.path.abspath(__file__))
QUICK = "--quick" in sys.argv
LINES = 100 if QUICK else 500
RUNS = 2 if QUICK else 5


def main():
    bare = os.path.join(bench.work, "bare_loop")
    subprocess.run(["cc", "-O2", "-o", bare, os.path.join(HERE, "bare_loop.c")], check=True)
    bench.OTHER_PROGRAMS["bare C loop"] = [bare, os.path.join(bench.ports, "com1")]
    programs = ["complay", "bare C loop"]
    if "--before" in sys.argv:
        bench.OTHER_PROGRAMS["complay before"] = [sys.argv[sys.argv.index("--before") + 1]]
        programs.append("complay before")
    print("| program | per-line overhead, median (ms) | CPU per line, median (ms) |"
          " pause error at 1 / 10 / 100 ms (ms) |")
    print("|---|---:|---:|---|")
    for program in programs:
        print(f"measuring {program} ...", file=sys.stderr)
        overhead, _, cpu = bench.overhead(program, LINES, [0] * LINES, RUNS)
        errors = bench.pause_errors(program, 10 if QUICK else 30)
        print(f"| {program} | {statistics.median(overhead):.3f} | {statistics.median(cpu):.3f} |"
              f" {errors[1]:.3f} / {errors[10]:.3f} / {errors[100]:.3f} |", flush=True)
    size = 200000 if QUICK else 600000
    shown, whole, held, cpu_share = line_and_status.stream_through_pause(size)
    print()
    print(f"A stream of {size} bytes at 200 KB/s during a 4-second pause: {shown} bytes shown "
          f"after it, {'all of it, in order' if whole else 'not all of it'}; the device "
          f"{'was held back' if held else 'was never held back'}; complay's CPU over the run: "
          f"{100 * cpu_share:.2f}% of a core (target: under 5%).")


if __name__ == "__main__":
    try:
        main()
    finally:
        subprocess.run(["rm", "-rf", bench.work], check=False)
