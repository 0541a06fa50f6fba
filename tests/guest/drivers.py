#!/usr/bin/python3
"""complay on the Linux kernel's own serial drivers, in an emulated machine.

    drivers.py BUILD_DIR

Boots Debian's kernel under qemu-system-x86_64 (TCG, no KVM needed) with a busybox initramfs
that holds the statically linked complay, a 16550 UART (the built-in 8250 driver, guest
/dev/ttyS1) and an emulated FTDI USB adapter on xHCI (ftdi_sio, guest /dev/ttyUSB0), each wired
to a complay-device on this machine, which sees the line settings that the guest's driver set.
A third UART (/dev/ttyS2) goes to a device that goes away after its first command. The guest
plays the cases of cases.sh; this side unplugs and plugs the adapter through QEMU's QMP socket
while complay plays, then checks what each case printed and what each device received.

The machine is booted as machine.py describes. Ends with a line "N passed, N failed" and status
0 when none failed.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

from machine import Machine, initramfs, kernel, reply, report, results, shows

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
GUEST_TIMEOUT_S = 600


class Device:
    """complay-device serving one port of the guest, its terminal wired to QEMU."""

    def __init__(self, work, name, *options):
        os.makedirs(os.path.join(work, "host-ports"), exist_ok=True)
        self.log = os.path.join(work, name + ".log")
        self.capture = os.path.join(work, name + ".received")
        self.process = subprocess.Popen(
            [DEVICE, "--ports", os.path.join(work, "host-ports"), "--name", name,
             "--log", self.log, "--capture", self.capture, *options], stdout=subprocess.PIPE)
        self.terminal = self.process.stdout.readline().decode().split()[1]

    def received(self):
        try:
            with open(self.capture, "rb") as capture:
                return capture.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def log_text(self):
        with open(self.log) as log:
            return log.read()

    def stop(self):
        self.process.terminate()
        self.process.wait()


def boot(work, devices, vmlinux, image):
    uart, adapter, far_end = devices
    return Machine(work, vmlinux, image, [
        "-chardev", "serial,id=uart,path=" + uart.terminal,
        "-device", "isa-serial,chardev=uart",
        "-chardev", "serial,id=far-end,path=" + far_end.terminal,
        "-device", "isa-serial,chardev=far-end",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", "serial,id=ftdi,path=" + adapter.terminal,
        "-device", "usb-serial,chardev=ftdi,id=adapter,bus=xhci.0",
    ])


def commands_since(device, start):
    return device.received()[start:].count("\r")


def drive(machine, adapter, starts):
    """Follows the guest, unplugging the adapter when the cases ask for it; notes in `starts` how
    much the adapter had received when each of those cases started."""
    # The case's start, the commands after which the adapter goes, how long after the last of
    # them, and how long it stays away (None: for good).
    plans = {"replug-start": (3, 0, 1.5), "pause-replug-start": (1, 1.0, 1.0),
             "gone-start": (2, 0, None)}
    plan = {}

    def on_line(line):
        if line in plans:
            starts[line] = len(adapter.received())
            commands, delay, away = plans[line]
            plan.update(start=starts[line], commands=commands, delay=delay, away=away, due=None)

    def on_tick():
        if not plan:
            return
        if plan["due"] is None and commands_since(adapter, plan["start"]) >= plan["commands"]:
            plan["due"] = time.monotonic() + plan["delay"]
        if plan["due"] is not None and time.monotonic() >= plan["due"]:
            machine.monitor.command("device_del", id="adapter")
            if plan["away"] is not None:
                time.sleep(plan["away"])
                machine.monitor.command("device_add", driver="usb-serial", chardev="ftdi",
                                        id="adapter", bus="xhci.0")
            plan.clear()

    return machine.follow(GUEST_TIMEOUT_S, on_line, on_tick)


def check(cases, lines, starts, uart, adapter, far_end):
    checks = []

    def expect(name, condition, detail=""):
        checks.append((name, bool(condition), detail))

    def case(name):
        return cases.get(name, {"status": None, "output": "", "errors": ""})

    cycle = [reply("1"), (False, "sleep 300.  first\r\n"), reply("2"), (False, ";second\r\n"),
             reply("3"), (False, "sleep 200.  third\r\n")]
    for name, device in (("cycle-uart", uart), ("cycle-ftdi", adapter)):
        run = case(name)
        expect(name + ": status 0", run["status"] == 0, run)
        expect(name + ": transcript", shows(cycle, run["output"]), run)
        expect(name + ": the device heard 19200 8N1", " 19200 8N1\n" in device.log_text(),
               device.log_text()[:400])
    expect("cycle: commands in order at both devices",
           uart.received().startswith("1\r2\r3\r") and adapter.received().startswith("1\r2\r3\r"),
           (uart.received(), adapter.received()))

    second, first = case("exclusive-second"), case("exclusive-first")
    expect("exclusive: a second run as a user is refused", second["status"] == 1 and
           second["output"] == "error at initialize com1\r\n" and
           "another program holds the port" in second["errors"], second)
    expect("exclusive: the first run is undisturbed", first["status"] == 0 and
           shows([reply("1"), (False, "sleep 6000.  holding the port\r\n"), reply("2"),
                  (False, "\r\n")], first["output"]), first)

    stop = case("stop")
    expect("stop: Ctrl-C ends the run by its signal", stop["status"] == 130, stop)
    expect("stop: the transcript up to the stop", shows(
        [reply("1"), (False, "sleep 20.  before\r\n"), reply("2"),
         (False, "sleep 30000.  long pause\r\n")], stop["output"]), stop)
    expect("stop: the port's settings put back", "settings kept" in lines, lines)
    expect("stop: the next run opens the port", case("after-stop")["status"] == 0,
           case("after-stop"))

    line_run = [reply("1"), (False, "sleep 2000.  holding the line\r\n"), reply("2"),
                (False, "sleep 300.  after\r\n")]
    framings = {"9600-7E1": ["speed 9600 baud", " parenb ", " -parodd ", " cs7 ", " -cstopb "],
                "9600-8O2": ["speed 9600 baud", " parenb ", " parodd ", " cs8 ", " cstopb "],
                "115200": ["speed 115200 baud", " -parenb ", " cs8 ", " -cstopb "]}
    stty = {line.split(" ", 2)[1]: line.split(" ", 2)[2] + " " for line in lines
            if line.startswith("stty ") and line.count(" ") >= 2}
    for tag, flags in framings.items():
        for port, device in (("com1", uart), ("com2", adapter)):
            name = f"line-{tag}-{port}"
            run = case(name)
            expect(name + ": status 0 and the transcript",
                   run["status"] == 0 and shows(line_run, run["output"]), run)
            seen = " " + stty.get(name, "").replace("\n", " ")
            expect(name + ": the guest's driver keeps it", all(f in seen for f in flags),
                   stty.get(name))
    for port, device in (("com1", uart), ("com2", adapter)):
        log = device.log_text()
        expect(f"line {port}: the host's device saw 9600 with two stop bits, and 115200",
               " 9600 8N2\n" in log and " 115200 8N1\n" in log, log[-1500:])
    refused = case("line-250000-com1")
    expect("line 250000 on the 16550: refused, naming both speeds", refused["status"] == 1 and
           refused["output"] == "error at initialize com1\r\n" and
           re.search(r"the driver set the line to (?!250000 )\d+ 8N1, not 250000 8N1 as asked",
                     refused["errors"]), refused)
    reached = case("line-250000-com2")
    expect("line 250000 on the FTDI adapter: played", reached["status"] == 0 and
           shows([reply("9"), (False, "\r\n")], reached["output"]), reached)

    replug = case("replug")
    expect("replug: status 0", replug["status"] == 0, replug)
    # The line in force at the replug case's last command, from the adapter's log.
    received = adapter.received()
    replug_start, gone_start = starts.get("replug-start", 0), starts.get("gone-start", 0)
    pause_start = starts.get("pause-replug-start", gone_start)
    last_command = received[:pause_start].count("\r")
    entries = re.findall(r"^(line|command) \S+ \S+ (.*)$", adapter.log_text(), re.M)
    commands = [i for i, entry in enumerate(entries) if entry[0] == "command"]
    line_then = [what for kind, what in entries[:commands[last_command - 1]] if kind == "line"] \
        if 0 < last_command <= len(commands) else []
    expect("replug: the port came back with the line that was chosen",
           line_then[-1:] == ["57600 8N2"], entries[-24:])
    expect("replug: lost and back", re.search(r"port com2 lost.*\r\nport com2 back after [0-9.]+ s",
                                              replug["output"], re.S), replug)
    commands = re.findall(r"(\d)\r", received[replug_start:pause_start])
    expect("replug: every command reached the device once, in order, the one it went at too",
           commands == [str(n) for n in range(1, 10)], received[replug_start:pause_start])
    expect("replug: the adapter is back under its old name",
           "adapters /dev/ttyUSB0 " in lines, [line for line in lines if "adapters" in line])

    paused = case("pause-replug")
    expect("pause-replug: status 0", paused["status"] == 0, paused)
    expect("pause-replug: lost in the pause and back within it, before the next line",
           re.search(r"sleep 5000\.  long pause\r\n.*port com2 lost.*\r\n"
                     r"port com2 back after [0-9.]+ s\r\n.*sleep 300\.  after\r\n",
                     paused["output"], re.S), paused)
    expect("pause-replug: the rest of the script played on the adapter, each command once",
           re.findall(r"(\d)\r", received[pause_start:gone_start]) == ["1", "2", "3"],
           received[pause_start:gone_start])
    expect("pause-replug: the adapter is back under its old name",
           "adapters-after-pause /dev/ttyUSB0 " in lines,
           [line for line in lines if "adapters" in line])

    gone = case("gone")
    expect("gone: status 4", gone["status"] == 4, gone)
    expect("gone: said so, and ended", "port com2 gone" in gone["output"] and
           gone["output"].endswith("error at write com2\r\n"), gone)

    silent = case("silent-uart")
    expect("far end gone: a UART cannot tell, status 0", silent["status"] == 0, silent)
    expect("far end gone: the replies after it are missing", far_end.received() == "1\r" and
           "2 OK" not in silent["output"] and "sleep 200.  third" in silent["output"],
           (far_end.received(), silent))
    return checks


def play_once(build, vmlinux):
    """Boots the guest and plays the cases; gives the checks, the machine and its folder."""
    work = tempfile.mkdtemp(prefix="complay-guest-")
    files = {"/bin/complay": os.path.join(build, "complay-static"),
             "/cases.sh": os.path.join(HERE, "drivers", "cases.sh"),
             "/etc/passwd": os.path.join(HERE, "drivers", "passwd"),
             "/etc/group": os.path.join(HERE, "drivers", "group")}
    for script in os.listdir(os.path.join(HERE, "drivers", "scripts")):
        files["/scripts/" + script] = os.path.join(HERE, "drivers", "scripts", script)
    image = initramfs(work, os.path.join(HERE, "drivers", "init"), MODULES, files)
    devices = [Device(work, "com1"), Device(work, "com2"),
               Device(work, "com3", "--vanish-after", "1")]
    machine = None
    starts = {}
    try:
        machine = boot(work, devices, vmlinux, image)
        lines = drive(machine, devices[1], starts)
    finally:
        if machine is not None:
            machine.stop()
        for device in devices:
            device.stop()
    checks = check(results(lines), lines, starts, *devices)
    checks.append(("the guest played every case", "done" in lines, lines[-3:]))
    return checks, machine, work, "done" in lines or machine.qemu.returncode == 0


def main():
    build = sys.argv[1]
    global DEVICE
    DEVICE = os.path.join(build, "complay-device")
    vmlinux = kernel(MODULES)
    checks, machine, work, finished = play_once(build, vmlinux)
    if not finished:
        # QEMU 7.2 has once been seen to end abruptly at a device_del: that is the emulator's
        # fault, not complay's, and the guest gets one more boot.
        print(f"QEMU ended with status {machine.qemu.returncode} before the guest was done; "
              "once more")
        print(machine.tail())
        checks, machine, work, finished = play_once(build, vmlinux)
    return report(checks, machine, work)


if __name__ == "__main__":
    sys.exit(main())
