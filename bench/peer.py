#!/usr/bin/python3
"""The reference peer: what a user would write instead of complay, with pyserial.

    peer.py PORT_DEVICE SCRIPT

Plays SCRIPT to the serial device with complay's cycle: for each line, send the command field
byte by byte and a carriage return, wait until it has left, sleep 10 ms, copy what the device
sent to standard output, print the pause announcement and the remark, sleep the pause, copy again.
"""
import os
import sys
import time

import serial

DIGITS = b"0123456789"


def split_line(line):
    """Command field, pause (or None) and remark of one line."""
    for end in (b"\n", b"\r", b"\0"):
        line = line.split(end, 1)[0]
    start = next((i for i, c in enumerate(line) if c in DIGITS), len(line))
    end = start
    while end < len(line) and line[end] not in b";,":
        end += 1
    command, rest = line[start:end], line[end:]
    rest = rest.lstrip(b" \t,")
    digits = len(rest) - len(rest.lstrip(DIGITS))
    pause = min(int(rest[:digits]), 2**31 - 1) if digits else None
    return command, pause, rest[digits:]


def drain(port, out):
    while port.in_waiting > 0:
        out.write(port.read(1).replace(b"\n", b"\r\n"))


def main():
    device, script = sys.argv[1], sys.argv[2]
    out = sys.stdout.buffer
    speed = int(os.environ.get("PEER_BAUD", "19200"))  # the bench's line_and_status.py sets it
    with serial.Serial(device, speed, bytesize=8, parity="N", stopbits=1, timeout=0) as port, \
            open(script, "rb") as lines:
        while True:
            piece = lines.readline(255).replace(b"\r", b"")
            if not piece:
                break
            command, pause, remark = split_line(piece)
            for byte in command:
                port.write(bytes((byte,)))
            port.write(b"\r")
            port.flush()
            time.sleep(0.010)
            drain(port, out)
            announcement = b"sleep %d. " % pause if pause is not None else b""
            out.write(announcement + remark + b"\r\n")
            if pause:
                time.sleep(pause / 1000)
            drain(port, out)
    out.flush()


if __name__ == "__main__":
    main()
