"""One small way to boot an emulated machine for complay's tests and get results out of it.

Debian's kernel (the package that linux-image-amd64 depends on, fetched with apt-get download,
unpacked and never installed) boots uncompressed through its PVH entry under qemu-system-x86_64
with TCG, so no KVM is needed, from a busybox initramfs made for the run. The guest reports on
its console (ttyS0, a file here) in lines that begin with @@, which the kernel's own messages
never do:
    @@status NAME N        a case's exit status
    @@output NAME BASE64   its standard output
    @@errors NAME BASE64   its standard error
    @@done                 the guest has finished
and any other @@ line a suite wants. QEMU's QMP socket lets the host act while the guest runs.
The kernel and the modules a suite asks for are kept in COMPLAY_GUEST_CACHE (by default
~/.cache/complay/guest).
"""
import base64
import contextlib
import fcntl
import glob
import json
import lzma
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

CACHE = os.environ.get("COMPLAY_GUEST_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "complay", "guest"))


@contextlib.contextmanager
def cache_lock():
    """Holds the cache for one suite at a time while it is filled: the suites run side by side."""
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def kernel(modules):
    """The uncompressed kernel's path, with the named modules beside it in the cache; fetched
    into the cache when any is missing."""
    with cache_lock():
        return fetched_kernel(modules)


def fetched_kernel(modules):
    vmlinux = os.path.join(CACHE, "vmlinux")
    if os.path.exists(vmlinux) and all(
            os.path.exists(os.path.join(CACHE, m + ".ko")) for m in modules):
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
        for module in modules:
            found = glob.glob(os.path.join(unpacked, "lib", "modules", "*", "kernel", "**",
                                           module + ".ko"), recursive=True)
            shutil.copy(found[0], os.path.join(CACHE, module + ".ko"))
        # The bzImage carries the kernel xz-compressed; booted uncompressed, it starts 3 s sooner.
        with open(glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))[0], "rb") as image:
            data = image.read()
        start = data.find(b"\xfd7zXZ\x00")
        with open(vmlinux + ".part", "wb") as out:
            out.write(lzma.LZMADecompressor().decompress(data[start:]))
        os.rename(vmlinux + ".part", vmlinux)
    return vmlinux


def initramfs(work, init, modules, files):
    """A gzip'd cpio of busybox, the modules (in /modules), the init and files: a dict of the
    path in the guest to the path here."""
    root = os.path.join(work, "initramfs")
    for directory in ["bin", "modules", "etc", "proc", "sys", "dev", "tmp"]:
        os.makedirs(os.path.join(root, directory), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
    for applet in subprocess.run(["/bin/busybox", "--list"], check=True, capture_output=True,
                                 text=True).stdout.split():
        if applet != "busybox":
            os.symlink("busybox", os.path.join(root, "bin", applet))
    for module in modules:
        shutil.copy(os.path.join(CACHE, module + ".ko"), os.path.join(root, "modules"))
    shutil.copy(init, os.path.join(root, "init"))
    for inside, outside in files.items():
        path = os.path.join(root, inside.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(outside, path)
    image = os.path.join(work, "initramfs.cpio.gz")
    subprocess.run(f"find . | cpio -o -H newc --quiet | gzip -1 > {image}", shell=True,
                   cwd=root, check=True)
    return image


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


class Machine:
    """A running guest. qemu_arguments: the devices and drives, after the common ones."""

    def __init__(self, work, vmlinux, image, qemu_arguments, memory_mb=256, append=""):
        self.work = work
        self.console = os.path.join(work, "console.log")
        qmp = os.path.join(work, "qmp.sock")
        command = [
            "qemu-system-x86_64", "-machine", "pc", "-m", str(memory_mb), "-smp", "1",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", vmlinux, "-initrd", image,
            "-append", "console=ttyS0 quiet panic=-1 " + append,
            "-serial", "file:" + self.console,
            "-qmp", "unix:" + qmp + ",server=on,wait=off",
            *qemu_arguments,
        ]
        self.log = open(os.path.join(work, "qemu.log"), "w")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        self.monitor = Monitor(qmp)
        self.position = 0
        self.lines = []

    def new_lines(self):
        """The @@ lines the console has gained since the last call, without the @@."""
        with open(self.console, "rb") as text:
            text.seek(self.position)
            chunk = text.read()
        complete = chunk[:chunk.rfind(b"\n") + 1]
        self.position += len(complete)
        found = []
        for line in complete.decode("latin-1").splitlines():
            at = line.find("@@")
            if at >= 0:
                found.append(line[at + 2:].rstrip("\r"))
        self.lines += found
        return found

    def follow(self, timeout_s, on_line=lambda line: None, on_tick=lambda: None):
        """Reads the console until the guest says @@done, calling on_line for each @@ line and
        on_tick every 50 ms. Gives every @@ line; ends with a line that says why when the guest
        did not finish."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline and self.qemu.poll() is None:
            for line in self.new_lines():
                if line == "done":
                    self.qemu.wait(timeout=60)
                    return self.lines
                on_line(line)
            on_tick()
            time.sleep(0.05)
        self.new_lines()
        self.lines.append(f"guest did not finish (QEMU's status: {self.qemu.poll()})")
        return self.lines

    def stop(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()
        self.log.close()

    def tail(self):
        """The last of the console and of QEMU's own messages, for a failure's report."""
        text = ""
        for name in ("console.log", "qemu.log"):
            with open(os.path.join(self.work, name), "rb") as log:
                text += f"--- {name} (the last 3000 bytes)\n"
                text += log.read()[-3000:].decode("latin-1") + "\n"
        return text


def results(lines):
    """The cases the guest reported: name -> {"status", "output", "errors"}."""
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
    """Whether `shown` is the printed lines of `pieces` in order, with the device's bytes at
    their place or at a later look at the port (never earlier, never reordered), and a tail of
    them possibly missing. pieces: a list of (said_by_the_device, text)."""
    split = []
    for said, text in pieces:
        if said:
            split.append((True, text))
        else:
            split += [(False, line) for line in text.splitlines(keepends=True)]

    def match(index, at, owed):
        while index < len(split) and split[index][0]:
            owed += split[index][1]
            index += 1
        if index == len(split):
            return owed.startswith(shown[at:])
        printed = split[index][1]
        found = shown.find(printed, at)
        while found >= 0 and found - at <= len(owed):
            came = shown[at:found]
            if owed.startswith(came) and match(index + 1, found + len(printed), owed[len(came):]):
                return True
            found = shown.find(printed, found + 1)
        return False
    return match(0, 0, "")


def reply(command):
    """The virtual device's answer to a command, as the console shows it."""
    return (True, command + " OK\r\r\n")


def report(checks, machine, work):
    """Prints each check and the closing line; gives the process's status."""
    failed = [c for c in checks if not c[1]]
    for name, passed, detail in checks:
        print(("ok     " if passed else "FAILED ") + name)
        if not passed:
            print("       " + repr(detail)[:2000])
    if failed and machine is not None:
        print(machine.tail())
    if failed:
        # What the guest saw stays for reading: its whole console, QEMU's messages, the results.
        print(f"kept for reading: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0
