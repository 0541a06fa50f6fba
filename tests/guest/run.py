#!/usr/bin/python3
"""complay on the Linux kernel's own serial drivers, in an emulated machine.

    run.py BUILD_DIR

Boots Debian's kernel under qemu-system-x86_64 (TCG, no KVM needed) with a busybox initramfs
that holds the statically linked complay, a 16550 UART (the built-in 8250 driver, guest
/dev/ttyS1) and an emulated FTDI USB adapter on xHCI (ftdi_sio, guest /dev/ttyUSB0), each wired
to a complay-device on this machine, which sees the line settings that the guest's driver set.
A third UART (/dev/ttyS2) goes to a device that goes away after its first command. The guest
plays the cases of cases.sh; this side unplugs and plugs the adapter through QEMU's QMP socket
while complay plays, then checks what each case printed and what each device received.

The kernel comes from Debian's package (the one linux-image-amd64 depends on), fetched with
apt-get download and unpacked, never installed; it is kept in COMPLAY_GUEST_CACHE (by default
~/.cache/complay/guest). Ends with a line "N passed, N failed" and status 0 when none failed.
"""
import base64
import glob
import json
import lzma
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
CACHE = os.environ.get("COMPLAY_GUEST_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "complay", "guest"))
GUEST_TIMEOUT_S = 600


def kernel():
    """The uncompressed kernel and the modules, from the cache, fetched into it when missing."""
    vmlinux = os.path.join(CACHE, "vmlinux")
    if os.path.exists(vmlinux) and all(
            os.path.exists(os.path.join(CACHE, m + ".ko")) for m in MODULES):
        return vmlinux
    os.makedirs(CACHE, exist_ok=True)
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True,
                             capture_output=True, text=True).stdout
    package = re.search(r"Depends: (linux-image-\S+)", depends).group(1)
    with tempfile.TemporaryDirectory(dir=CACHE) as fetched:
        os.chmod(fetched, 0o755)  # apt's download user writes there
        subprocess.run(["apt-get", "download", "-q", package], cwd=fetched, check=True)
        deb = glob.glob(os.path.join(fetched, "*.deb"))[0]
        unpacked = os.path.join(fetched, "root")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        for module in MODULES:
            found = glob.glob(os.path.join(unpacked, "lib", "modules", "*", "kernel", "**",
                                           module + ".ko"), recursive=True)
            shutil.copy(found[0], os.path.join(CACHE, module + ".ko"))
        # The kernel boots uncompressed through its PVH entry, 3 s sooner than the bzImage.
        with open(glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))[0], "rb") as image:
            data = image.read()
        start = data.find(b"\xfd7zXZ\x00")
        with open(vmlinux + ".part", "wb") as out:
            out.write(lzma.LZMADecompressor().decompress(data[start:]))
        os.rename(vmlinux + ".part", vmlinux)
    return vmlinux


def initramfs(work, complay):
    """A gzip'd cpio of busybox, the modules, complay, the init, the cases and their scripts."""
    root = os.path.join(work, "root")
    for directory in ["bin", "modules", "scripts", "etc", "proc", "sys", "dev"]:
        os.makedirs(os.path.join(root, directory), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
    for applet in subprocess.run(["/bin/busybox", "--list"], check=True, capture_output=True,
                                 text=True).stdout.split():
        if applet != "busybox":
            os.symlink("busybox", os.path.join(root, "bin", applet))
    shutil.copy(complay, os.path.join(root, "bin", "complay"))
    for module in MODULES:
        shutil.copy(os.path.join(CACHE, module + ".ko"), os.path.join(root, "modules"))
    shutil.copy(os.path.join(HERE, "init"), os.path.join(root, "init"))
    shutil.copy(os.path.join(HERE, "cases.sh"), os.path.join(root, "cases.sh"))
    for script in glob.glob(os.path.join(HERE, "scripts", "*")):
        shutil.copy(script, os.path.join(root, "scripts"))
    with open(os.path.join(root, "etc", "passwd"), "w") as out:
        out.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as out:
        out.write("root:x:0:\nnogroup:x:65534:\n")
    image = os.path.join(work, "initramfs.cpio.gz")
    subprocess.run(f"find . | cpio -o -H newc --quiet | gzip -1 > {image}", shell=True,
                   cwd=root, check=True)
    return image


class Device:
    """complay-device serving one port of the guest, its terminal wired to QEMU."""

    def __init__(self, work, name, *options):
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


class Monitor:
    """QEMU's QMP socket."""

    def __init__(self, path):
        for _ in range(200):
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        self.file = self.sock.makefile("rw")
        self.file.readline()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        """Gives QEMU's answer; None when QEMU has gone away."""
        try:
            self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
            self.file.flush()
            while True:
                line = self.file.readline()
                if not line:
                    return None
                answer = json.loads(line)
                if "return" in answer or "error" in answer:
                    return answer
        except OSError:
            return None


def boot(work, devices, vmlinux, image):
    console = os.path.join(work, "console.log")
    qmp = os.path.join(work, "qmp.sock")
    uart, adapter, far_end = devices
    command = [
        "qemu-system-x86_64", "-machine", "pc", "-m", "256", "-smp", "1", "-nodefaults",
        "-display", "none", "-no-reboot",
        "-kernel", vmlinux, "-initrd", image, "-append", "console=ttyS0 quiet panic=-1",
        "-serial", "file:" + console,
        "-chardev", "serial,id=uart,path=" + uart.terminal,
        "-device", "isa-serial,chardev=uart",
        "-chardev", "serial,id=far-end,path=" + far_end.terminal,
        "-device", "isa-serial,chardev=far-end",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", "serial,id=ftdi,path=" + adapter.terminal,
        "-device", "usb-serial,chardev=ftdi,id=adapter,bus=xhci.0",
        "-qmp", "unix:" + qmp + ",server=on,wait=off",
    ]
    log = open(os.path.join(work, "qemu.log"), "w")
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    return qemu, console, Monitor(qmp)


def commands_since(device, start):
    return device.received()[start:].count("\r")


def drive(qemu, console, monitor, adapter):
    """Follows the guest's console, unplugging the adapter when the cases ask for it. Gives the
    guest's @@ lines."""
    seen = []
    position = 0
    plan = None  # (the adapter's capture length at the case's start, commands, plug back in)
    deadline = time.monotonic() + GUEST_TIMEOUT_S
    while time.monotonic() < deadline and qemu.poll() is None:
        with open(console, "rb") as text:
            text.seek(position)
            chunk = text.read()
        complete = chunk[:chunk.rfind(b"\n") + 1]
        position += len(complete)
        for line in complete.decode("latin-1").splitlines():
            at = line.find("@@")
            if at < 0:
                continue
            line = line[at + 2:].rstrip("\r")
            seen.append(line)
            if line == "replug-start":
                plan = (len(adapter.received()), 3, True)
            elif line == "gone-start":
                plan = (len(adapter.received()), 2, False)
            elif line == "done":
                return seen
        if plan is not None and commands_since(adapter, plan[0]) >= plan[1]:
            monitor.command("device_del", id="adapter")
            if plan[2]:
                time.sleep(1.5)
                monitor.command("device_add", driver="usb-serial", chardev="ftdi", id="adapter",
                                bus="xhci.0")
            plan = None
        time.sleep(0.05)
    seen.append(f"guest did not finish (QEMU's status: {qemu.poll()})")
    return seen


def results(lines):
    cases = {}
    for line in lines:
        parts = line.split(" ", 2)
        if parts[0] in ("status", "output", "errors") and len(parts) >= 2:
            case = cases.setdefault(parts[1], {})
            value = parts[2] if len(parts) > 2 else ""
            case[parts[0]] = int(value) if parts[0] == "status" else \
                base64.b64decode(value).decode("latin-1")
    return cases


def shows(pieces, shown):
    """Whether `shown` is the printed lines of `pieces` in order, with each device reply
    ("said", bytes) at its place or later, never earlier, and a tail of them possibly missing.
    pieces: a list of (said, text)."""
    def match(index, at, owed):
        while index < len(pieces) and pieces[index][0]:
            owed += pieces[index][1]
            index += 1
        if index == len(pieces):
            rest = shown[at:]
            return owed.startswith(rest)
        printed = pieces[index][1]
        found = shown.find(printed, at)
        while found >= 0 and found - at <= len(owed):
            came = shown[at:found]
            if owed.startswith(came) and match(index + 1, found + len(printed), owed[len(came):]):
                return True
            found = shown.find(printed, found + 1)
        return False
    return match(0, 0, "")


def reply(command):
    return (True, command + " OK\r\r\n")


def check(cases, lines, uart, adapter, far_end):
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

    replug = case("replug")
    expect("replug: status 0", replug["status"] == 0, replug)
    expect("replug: lost and back", re.search(r"port com2 lost.*\r\nport com2 back after [0-9.]+ s",
                                              replug["output"], re.S), replug)
    commands = re.findall(r"(\d)\r", adapter.received()[6:])[:10]
    numbers = [int(c) for c in commands]
    deduplicated = [n for i, n in enumerate(numbers) if i == 0 or n != numbers[i - 1]]
    expect("replug: every command reached the device in order, the interrupted one again",
           deduplicated[:9] == list(range(1, 10)) and len(numbers) - len(deduplicated) <= 1,
           adapter.received())
    expect("replug: the adapter is back under its old name",
           "adapters /dev/ttyUSB0 " in lines, [line for line in lines if "adapters" in line])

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


def main():
    build = sys.argv[1]
    global DEVICE
    DEVICE = os.path.join(build, "complay-device")
    vmlinux = kernel()
    work = tempfile.mkdtemp(prefix="complay-guest-")
    devices = []
    qemu = None
    try:
        image = initramfs(work, os.path.join(build, "complay-static"))
        devices = [Device(work, "com1"), Device(work, "com2"),
                   Device(work, "com3", "--vanish-after", "1")]
        started = time.monotonic()
        qemu, console, monitor = boot(work, devices, vmlinux, image)
        lines = drive(qemu, console, monitor, devices[1])
        seconds = time.monotonic() - started
        checks = check(results(lines), lines, *devices)
        checks.append(("the guest played every case", "done" in lines, lines[-3:]))
    finally:
        if qemu is not None:
            qemu.kill()
            qemu.wait()
        for device in devices:
            device.stop()
    failed = [c for c in checks if not c[1]]
    for name, passed, detail in checks:
        print(("ok     " if passed else "FAILED ") + name)
        if not passed:
            print("       " + repr(detail)[:2000])
    if failed:
        for name in ("console.log", "qemu.log"):
            with open(os.path.join(work, name), "rb") as text:
                print(f"--- {name} (last 3000 bytes)")
                print(text.read()[-3000:].decode("latin-1"))
    shutil.rmtree(work, ignore_errors=True)
    print(f"the guest ran for {seconds:.0f} s")
    print(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
