# The cases, run by the guest's init in this order. Scripts are in /scripts.

# The cycle on the built-in 8250 driver and on the ftdi_sio USB adapter.
play cycle-uart -c1 /scripts/cycle.txt
play cycle-ftdi -c2 /scripts/cycle.txt

# Exclusive use: a second run, as an ordinary user, is refused while the first plays.
complay -c1 /scripts/hold.txt >/tmp/first 2>&1 &
first=$!
sleep 2
su -s /bin/sh nobody -c 'complay -c1 /scripts/one.txt' >/tmp/out 2>/tmp/err
report exclusive-second $?
wait $first
echo $? >/tmp/first-status
cp /tmp/first /tmp/out
: >/tmp/err
report exclusive-first "$(cat /tmp/first-status)"

# Ctrl-C in a pause: the run ends by the signal and the port's settings are as they were. (A
# job that the script starts with & has SIGINT ignored, as POSIX shells do; timeout runs
# complay in the foreground and sends the SIGINT itself.)
before=$(stty -g -F /dev/ttyS1)
timeout -s INT 4 complay -c1 /scripts/long-pause.txt >/tmp/out 2>/tmp/err
status=$?
after=$(stty -g -F /dev/ttyS1)
[ "$before" = "$after" ] && echo "@@settings kept" || echo "@@settings changed $before $after"
report stop "$status"
play after-stop -c1 /scripts/one.txt

# Chosen lines on both drivers: the guest's own termios, read while complay holds the port, shows
# the framing that the driver keeps (the host's devices, on pseudo-terminals, see only the speed
# and the stop bits that QEMU passes on).
for line in "9600 7E1" "9600 8O2" "115200"; do
  tag=$(echo "$line" | tr ' ' -)
  for port in 1 2; do
    device=$(readlink /ports/com$port)
    COMPLAY_LINE="$line" timeout 120 complay -c$port /scripts/line.txt >/tmp/out 2>/tmp/err &
    run=$!
    sleep 1
    echo "@@stty line-$tag-com$port $(stty -F "$device" -a | tr '\n' ' ')"
    wait $run
    report "line-$tag-com$port" $?
  done
done

# A speed that the 16550 cannot reach (its base clock gives 115200 at most) is refused; the FTDI
# adapter's driver reaches it.
export COMPLAY_LINE=250000
play line-250000-com1 -c1 /scripts/one.txt
play line-250000-com2 -c2 /scripts/one.txt
unset COMPLAY_LINE

# The adapter unplugged by the host the moment a command reaches it, as a device that resets on
# a command goes, and plugged in again. It gets every command once, and comes back with the line
# that was chosen.
# (The host counts the adapter's bytes from the start line on: it is given a second to see it.)
echo "@@replug-start"
sleep 1
export COMPLAY_LINE="57600 8N2"
play replug -c2 /scripts/replug.txt
unset COMPLAY_LINE
echo "@@adapters $(ls /dev/ttyUSB* 2>&1 | tr '\n' ' ')"

# The adapter unplugged 1 s into a 5-second pause and plugged in again 1 s later: complay lets
# go of it at once, so it comes back under its old name, and the rest of the script plays on it.
echo "@@pause-replug-start"
sleep 1
play pause-replug -c2 /scripts/pause-replug.txt
echo "@@adapters-after-pause $(ls /dev/ttyUSB* 2>&1 | tr '\n' ' ')"

# The adapter unplugged for good.
echo "@@gone-start"
sleep 1
export COMPLAY_PORT_WAIT=3
play gone -c2 /scripts/gone.txt
unset COMPLAY_PORT_WAIT

# The far end of a UART going away: a UART without modem lines cannot tell.
play silent-uart -c3 /scripts/cycle.txt

