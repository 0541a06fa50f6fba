#!/bin/sh
# Checks that the file is a 32-bit x86 Windows executable for the console subsystem.
set -eu
headers=$(i686-w64-mingw32-objdump -p "$1")
echo "$headers" | grep -q 'file format pei-i386' || { echo "$1: not a 32-bit x86 PE file"; exit 1; }
echo "$headers" | grep -q 'Magic.*010b' || { echo "$1: not PE32"; exit 1; }
echo "$headers" | grep -q 'Subsystem.*(Windows CUI)' || { echo "$1: not a console program"; exit 1; }
echo "$headers" | grep -qE 'DLL Name: (libstdc|libgcc|libwinpthread)' && { echo "$1: runtime not linked in"; exit 1; }
echo "$1: PE32 console executable"
