#!/bin/bash
# Records real traffic in a network namespace of its own (made by unshare, so it ends with the script): curl
# to an HTTP server, dig to a small DNS responder and ping, between 10.77.0.1 and 10.77.0.2 on the loopback
# device, recorded by tcpdump into OUT. Needs root. Usage: make_namespace_pcap.sh OUT
set -eu
out=$1
[ "${VELTOR_IN_NS:-}" = 1 ] || exec env VELTOR_IN_NS=1 unshare -n "$0" "$@"
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"

ip link set lo up
ip addr add 10.77.0.1/24 dev lo
ip addr add 10.77.0.2/24 dev lo
rec_tmpdir
work=$rec_dir
rec_tcpdump "$work/tcpdump.err" tcpdump -i lo -U -n -w "$out" 'net 10.77.0.0/24'
tcpdump=$rec_pid
mkdir "$work/www" && echo "hello flows" >"$work/www/index.html"
rec_spawn /dev/null /usr/bin/python3 -m http.server --bind 10.77.0.2 --directory "$work/www" 8080
rec_spawn /dev/null /usr/bin/python3 -c '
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
'
rec_await 200 test -e "$work/dns.ready"
rec_await 200 curl -s -o /dev/null --interface 10.77.0.1 http://10.77.0.2:8080/
for i in 1 2; do curl -s -o /dev/null --interface 10.77.0.1 "http://10.77.0.2:8080/index.html?$i"; done
for name in one.test two.test three.test; do dig +tries=1 +time=5 -b 10.77.0.1 @10.77.0.2 "$name" >/dev/null || true; done
ping -c 3 -i 0.2 -I 10.77.0.1 10.77.0.2 >/dev/null
# tcpdump drops what it has not written when interrupted: the last echo reply in the file means all is there.
rec_await 200 rec_has "$out" 3 'icmp[0] = 0'
rec_stop "$tcpdump" INT
