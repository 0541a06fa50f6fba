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

# The adapter unplugged and plugged in again by the host in the middle of the script.
echo "@@replug-start"
play replug -c2 /scripts/replug.txt
echo "@@adapters $(ls /dev/ttyUSB* 2>&1 | tr '\n' ' ')"

# The adapter unplugged for good.
echo "@@gone-start"
export COMPLAY_PORT_WAIT=3
play gone -c2 /scripts/gone.txt
unset COMPLAY_PORT_WAIT

# The far end of a UART going away: a UART without modem lines cannot tell.
play silent-uart -c3 /scripts/cycle.txt
