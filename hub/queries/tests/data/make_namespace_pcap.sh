#!/bin/bash
# Records real traffic in a network namespace of its own (made by unshare, so it ends with the script): curl
# to an HTTP server, dig to a small DNS responder and ping, between 10.77.0.1 and 10.77.0.2 on the loopback
# device, recorded by tcpdump into OUT. Needs root. Usage: make_namespace_pcap.sh OUT
set -eu
out=$1
[ "${VELTOR_IN_NS:-}" = 1 ] || exec env VELTOR_IN_NS=1 unshare -n "$0" "$@"

# Waits up to 10 s for a command to succeed.
await() { for _ in $(seq 200); do if eval "$1"; then return 0; fi; sleep 0.05; done; echo "timed out: $1" >&2; exit 1; }

ip link set lo up
ip addr add 10.77.0.1/24 dev lo
ip addr add 10.77.0.2/24 dev lo
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$work/tcpdump.err"
tcpdump -i lo -U -n -w "$out" 'net 10.77.0.0/24' 2>"$work/tcpdump.err" &
tcpdump=$!
await "grep -q 'listening on' '$work/tcpdump.err'"
mkdir "$work/www" && echo "hello flows" >"$work/www/index.html"
(cd "$work/www" && exec /usr/bin/python3 -m http.server --bind 10.77.0.2 8080 >/dev/null 2>&1) &
/usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 53))
open("'"$work"'/dns.ready", "w").close()
while True:
    d, a = s.recvfrom(512)
    if len(d) >= 12:
        r = bytearray(d)
        r[2] |= 0x80
        r[3] = (r[3] & 0xF0) | 3
        s.sendto(bytes(r), a)
' &
await "[ -e '$work/dns.ready' ]"
await "curl -s -o /dev/null --interface 10.77.0.1 http://10.77.0.2:8080/"
for i in 1 2; do curl -s -o /dev/null --interface 10.77.0.1 "http://10.77.0.2:8080/index.html?$i"; done
for name in one.test two.test three.test; do dig +tries=1 +time=5 -b 10.77.0.1 @10.77.0.2 "$name" >/dev/null || true; done
ping -c 3 -i 0.2 -I 10.77.0.1 10.77.0.2 >/dev/null
# tcpdump drops what it has not written when interrupted: the last echo reply in the file means all is there.
await "[ \$(tcpdump -r '$out' -n 'icmp[0] = 0' 2>/dev/null | wc -l) -ge 3 ]"
kill -INT "$tcpdump"
wait "$tcpdump" || true
