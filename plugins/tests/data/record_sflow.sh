#!/bin/sh
# Run inside a network namespace of its own (unshare -n): pmacctd's sFlow probe samples the capture $1 one
# packet in $3 and exports sFlow v5 datagrams (agent 192.0.2.9) to 127.0.0.1:6343, which tcpdump records
# into $2.
set -u
in=$1 out=$2 rate=$3
work=$(mktemp -d)
ip link set lo up
tcpdump -i lo -U -n -w "$out" udp dst port 6343 or udp dst port 9 2>"$work/tcpdump.log" &
dump=$!
i=0
while [ $i -lt 100 ]; do
  grep -q 'listening' "$work/tcpdump.log" 2>/dev/null && break
  i=$((i + 1)); sleep 0.1
done
cat >"$work/pmacctd.conf" <<CONF
daemonize: false
pcap_savefile: $in
plugins: sfprobe
sfprobe_receiver: 127.0.0.1:6343
sfprobe_agentip: 192.0.2.9
sampling_rate: $rate
CONF
# Reading a file, pmacctd ends at its end, once the probe has sent what it sampled.
timeout 120 pmacctd -f "$work/pmacctd.conf" >"$work/pmacctd.log" 2>&1
# A marker to a port no handler claims, sent after the last export: once tcpdump has written it, it has
# written every export before it.
i=0
until [ "$(tcpdump -r "$out" udp dst port 9 2>/dev/null | wc -l)" -ge 1 ] || [ $i -ge 200 ]; do
  [ $((i % 20)) -eq 0 ] && printf 'end' | /usr/bin/python3 -c \
    'import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(sys.stdin.buffer.read(), ("127.0.0.1", 9))'
  i=$((i + 1)); sleep 0.05
done
kill -INT $dump; wait $dump
rm -rf "$work"
