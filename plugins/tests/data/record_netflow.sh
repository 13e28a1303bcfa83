#!/bin/sh
# Run inside a network namespace of its own (unshare -n): softflowd turns the capture $1 into NetFlow
# exports of version $4 sent to 127.0.0.1:2055, where nfcapd collects them into the directory $3 and
# tcpdump records the datagrams into $2.
set -u
in=$1 out=$2 dir=$3 version=$4
work=$(mktemp -d)
ip link set lo up
tcpdump -i lo -U -n -w "$out" udp dst port 2055 or udp dst port 9 2>"$work/tcpdump.log" &
dump=$!
nfcapd -w "$dir" -p 2055 -b 127.0.0.1 -P "$work/nfcapd.pid" >"$work/nfcapd.log" 2>&1 &
collector=$!
# Both listen before the first export is sent.
i=0
while [ $i -lt 100 ]; do
  grep -q 'listening' "$work/tcpdump.log" 2>/dev/null && ss -lun | grep -q ':2055 ' && break
  i=$((i + 1)); sleep 0.1
done
softflowd -d -r "$in" -n 127.0.0.1:2055 -v "$version" -c "$work/ctl" -p "$work/softflowd.pid" \
  >"$work/softflowd.log" 2>&1 &
exporter=$!
# Reading a file, softflowd waits on its control socket after each batch: poke it until it ends.
i=0
while kill -0 $exporter 2>/dev/null && [ $i -lt 600 ]; do
  softflowctl -c "$work/ctl" statistics >/dev/null 2>&1
  i=$((i + 1)); sleep 0.1
done
kill $exporter 2>/dev/null; wait $exporter 2>/dev/null
# A marker to a port no handler claims, sent after the last export: once tcpdump has written it, it has
# written every export before it.
i=0
until [ "$(tcpdump -r "$out" udp dst port 9 2>/dev/null | wc -l)" -ge 1 ] || [ $i -ge 200 ]; do
  [ $((i % 20)) -eq 0 ] && printf 'end' | /usr/bin/python3 -c \
    'import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(sys.stdin.buffer.read(), ("127.0.0.1", 9))'
  i=$((i + 1)); sleep 0.05
done
# nfcapd writes its file at its end.
kill -INT $collector; wait $collector
kill -INT $dump; wait $dump
rm -rf "$work"
