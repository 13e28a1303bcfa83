#!/bin/sh
# Records one UDP flow of 8,000 datagrams of 1,400 bytes from 127.0.0.1:40000 to 127.0.0.2:9999 and a DNS
# query with dig on the loopback of the network namespace it runs in (run it under "unshare -n"), into the
# capture file $1. Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -B 32768 -w "$out" udp
dump=$rec_pid
/usr/bin/python3 - <<'PY'
import socket
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sink.bind(("127.0.0.2", 9999))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 40000))
for i in range(8000):
    s.sendto(b"u" * 1400, ("127.0.0.2", 9999))
PY
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
# Stop once the DNS query is in the file.
rec_await 200 rec_has "$out" 1 'udp port 5353'
rec_stop $dump INT
