#!/usr/bin/python3
"""The 32-bit complay.exe, the program for 32-bit Windows, run under 32-bit Wine in an emulated
machine.

    win32.py BUILD_DIR WIN32_EXE
    win32.py --prepare        (only makes the kernel and the Debian root, when they are missing)

This machine cannot run 32-bit code, and 32-bit Wine installed here would break the 64-bit Wine
that the other Windows tests use; an emulated x86_64 machine with a Debian root that holds Wine
with its 32-bit half runs it. The root is made here, never installed into this machine:
debootstrap --variant=minbase bookworm into a folder (from the Debian mirror that apt uses),
then Wine and wine32:i386 installed in a chroot, and an ext4 image of it. A first boot makes the
Wine prefix (WINEARCH=win32) with COM1 to COM9 mapped to /ports/comN, and is kept in the image;
later boots use the image with snapshot=on, so they never change it. The image is kept in
COMPLAY_GUEST_CACHE and made again when missing.

In the guest, complay-device (the Linux build: the guest is x86_64) publishes the ports and the
end-to-end test program plays the cases of WIN32_CASES against the 32-bit complay.exe under Wine.
The machine is booted as machine.py describes. Ends with "N passed, N failed".
COMPLAY_WIN32_CASES (a gtest filter) chooses other cases; COMPLAY_WIN32_DEBUG names a shell
script that the guest runs before them, with its lines shown as they come.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from machine import CACHE, Machine, cache_lock, initramfs, kernel, report, results

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc16", "mbcache", "jbd2", "crc32c_generic", "ext4"]
# Made again when this changes: what the image holds and how its prefix is made.
ROOT_VERSION = "1: bookworm minbase, wine wine32:i386 libstdc++6, prefix win32 COM1-9 /ports"
ROOT_IMAGE = os.path.join(CACHE, "win32-root.ext4")
MEMORY_MB = 1024

# The Windows end-to-end cases that hold in the guest: all but those about volume (floods, long
# and binary scripts: under Wine in an emulated machine a one-byte read costs 0.7 to 0.95 ms,
# longer than a byte on the line, and each would take minutes). The device's own cases are
# native only.
WIN32_CASES = "*-" + ":".join([
    "Faults.AFloodingDeviceLosesNoByteAndReordersNone",
    "Faults.ABinaryFilePlaysWithoutCrashingOrLosingAByte",
    "Faults.ALongScriptPlaysInConstantMemory",
    "VirtualDevice.*",
])


def mirror():
    """The Debian mirror that apt uses here."""
    for path in ["/etc/apt/sources.list"] + [
            os.path.join("/etc/apt/sources.list.d", name)
            for name in sorted(os.listdir("/etc/apt/sources.list.d"))
            if name.endswith((".list", ".sources"))]:
        try:
            with open(path) as sources:
                text = sources.read()
        except OSError:
            continue
        for found in re.finditer(r"^(?:deb(?:\s+\[[^\]]*\])?\s+|URIs:\s*)(\S+)", text, re.M):
            if "security" not in found.group(1) and "debian" in found.group(1):
                return found.group(1)
    return "http://deb.debian.org/debian"


def make_root(work):
    """debootstrap, Wine in a chroot, and an ext4 image of it; gives the image's path."""
    root = os.path.join(work, "root")
    subprocess.run(["debootstrap", "--variant=minbase", "bookworm", root, mirror()], check=True,
                   stdout=subprocess.DEVNULL)
    proc = os.path.join(root, "proc")
    subprocess.run(["mount", "-t", "proc", "proc", proc], check=True)
    try:
        subprocess.run(["chroot", root, "sh", "-c",
                        "dpkg --add-architecture i386 && apt-get update -qq && "
                        "apt-get install -y -qq --no-install-recommends "
                        "wine wine32:i386 libstdc++6 && apt-get clean"],
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    finally:
        subprocess.run(["umount", proc], check=False)
    size_mb = int(subprocess.run(["du", "-sm", root], check=True, capture_output=True,
                                 text=True).stdout.split()[0])
    image = os.path.join(work, "root.ext4")
    subprocess.run(["mkfs.ext4", "-q", "-L", "complay", "-d", root, image,
                    f"{size_mb * 13 // 10 + 600}M"], check=True)
    shutil.rmtree(root)
    return image


def boot(work, vmlinux, disk, payload, snapshot, timeout_s, on_line=lambda line: None):
    """Boots the guest on the disk with the payload; gives its @@ lines and the machine."""
    files = {"/payload/" + name: path for name, path in payload.items()}
    files["/payload/stage2"] = os.path.join(HERE, "win32", "stage2")
    image = initramfs(work, os.path.join(HERE, "win32", "init"), MODULES, files)
    drive = f"file={disk},if=virtio,format=raw" + (",snapshot=on" if snapshot else "")
    machine = Machine(work, vmlinux, image, ["-drive", drive], memory_mb=MEMORY_MB)
    try:
        lines = machine.follow(timeout_s, on_line)
    finally:
        machine.stop()
    return lines, machine


def text_file(work, name, content):
    path = os.path.join(work, name)
    with open(path, "w") as out:
        out.write(content)
    return path


def prepared_root(vmlinux):
    """The cached image with its Wine prefix, made when it is missing or out of date."""
    with cache_lock():
        return made_root(vmlinux)


def made_root(vmlinux):
    stamp = ROOT_IMAGE + ".version"
    if os.path.exists(ROOT_IMAGE) and os.path.exists(stamp):
        with open(stamp) as version:
            if version.read() == ROOT_VERSION:
                return ROOT_IMAGE
    print(f"making the Debian root with 32-bit Wine for the emulated machine, once (about 5 "
          f"minutes, quiet meanwhile); kept in {CACHE}", flush=True)
    work = tempfile.mkdtemp(prefix="complay-win32-root-", dir=CACHE)
    try:
        image = make_root(work)
        lines, machine = boot(work, vmlinux, image, {"mode": text_file(work, "mode", "prepare")},
                              snapshot=False, timeout_s=900)
        prepared = results(lines).get("prepare", {})
        if prepared.get("status") != 0 or "done" not in lines:
            print(machine.tail())
            raise RuntimeError(f"the Wine prefix was not made: {prepared.get('output', lines)}")
        os.replace(image, ROOT_IMAGE)
        with open(stamp, "w") as version:
            version.write(ROOT_VERSION)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return ROOT_IMAGE


def main():
    if sys.argv[1:] == ["--prepare"]:
        # Only makes what the cache lacks, as a stage of its own beside the builds.
        prepared_root(kernel(MODULES))
        print(f"the emulated machine's kernel and Debian root are ready in {CACHE}")
        return 0
    build, exe = sys.argv[1], sys.argv[2]
    os.makedirs(CACHE, exist_ok=True)
    vmlinux = kernel(MODULES)
    disk = prepared_root(vmlinux)
    work = tempfile.mkdtemp(prefix="complay-win32-")
    source = os.path.dirname(os.path.dirname(HERE))
    device = os.path.realpath(os.path.join(build, "complay-device"))
    debug = os.environ.get("COMPLAY_WIN32_DEBUG")
    extra = {"debug.sh": debug} if debug else {}
    payload = {**extra,
        "mode": text_file(work, "mode", "test"),
        "filter": text_file(work, "filter",
                            os.environ.get("COMPLAY_WIN32_CASES") or WIN32_CASES),
        # The test program was built to find the device and the examples where they are here.
        "places.sh": text_file(work, "places.sh",
                               f"device_path='{device}'\nsource_dir='{source}'\n"),
        "complay.exe": exe,
        "complay-device": device,
        "end_to_end_tests": os.path.join(build, "tests", "end_to_end_tests"),
        "examples/demo.txt": os.path.join(source, "examples", "demo.txt"),
        "examples/demo-replies.txt": os.path.join(source, "examples", "demo-replies.txt"),
    }
    lines, machine = boot(work, vmlinux, disk, payload, snapshot=True, timeout_s=1500,
                          on_line=lambda line: line.startswith("log ") and print(line[4:],
                                                                                 flush=True))
    run = results(lines).get("end-to-end", {"status": None, "output": ""})
    output = run["output"]
    passed = re.search(r"\[  PASSED  \] (\d+) test", output)
    checks = [
        ("the guest finished", "done" in lines, lines[-3:]),
        ("the end-to-end cases pass with the 32-bit complay.exe under 32-bit Wine",
         run["status"] == 0, output[-6000:]),
        ("the cases ran", passed is not None and int(passed.group(1)) > 0, output[-2000:]),
    ]
    with open(os.path.join(work, "end-to-end.txt"), "w") as kept:
        kept.write(output)
    print(re.sub(r"^(?!\[).*\n", "", output, flags=re.M)[-4000:])
    for case in failed_cases(output):
        print(case)
    return report(checks, machine, work)


def failed_cases(output):
    """The whole output of each case that failed, from its RUN line to its FAILED line."""
    cases, case = [], []
    for line in output.splitlines(keepends=True):
        if line.startswith("[ RUN      ]"):
            case = [line]
        elif case:
            case.append(line)
            if line.startswith("[  FAILED  ]"):
                cases.append("".join(case))
            if line.startswith(("[  FAILED  ]", "[       OK ]", "[  SKIPPED ]")):
                case = []
    return cases

if __name__ == "__main__":
    sys.exit(main())
