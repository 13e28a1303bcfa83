#!/usr/bin/env bash
# Remakes the embedded example capture (needs root): two network namespaces joined by a veth pair, an HTTP
# server and a DNS responder on one side, curl, dig and ping on the other, recorded with tcpdump on the
# client's end. Only the namespaces' own addresses are used; nothing touches the machine's interfaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/example.pcap}
srv=vtex-srv-$$ cli=vtex-cli-$$
. "$here/../../common/tests/support/recorder.sh"
rec_tmpdir
work=$rec_dir

rec_netns "$srv"
rec_netns "$cli"
ip link add vtex0 netns "$cli" gso_max_segs 1 gso_max_size 1514 type veth peer name vtex1 netns "$srv" gso_max_segs 1 gso_max_size 1514
for ns in "$srv" "$cli"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip netns exec "$ns" ip link set lo up
done
# Static neighbours: the capture holds IP traffic only.
ip netns exec "$cli" ip link set vtex0 address 02:00:00:00:77:0b arp off up
ip netns exec "$srv" ip link set vtex1 address 02:00:00:00:77:01 arp off up
ip netns exec "$srv" ip addr add 10.77.0.1/24 dev vtex1
ip netns exec "$srv" ip addr add 10.77.0.2/24 dev vtex1
for a in 11 12 13; do ip netns exec "$cli" ip addr add 10.77.0.$a/24 dev vtex0; done
for a in 1 2; do ip netns exec "$cli" ip neigh add 10.77.0.$a lladdr 02:00:00:00:77:01 dev vtex0 nud permanent; done
for a in 11 12 13; do ip netns exec "$srv" ip neigh add 10.77.0.$a lladdr 02:00:00:00:77:0b dev vtex1 nud permanent; done

mkdir -p "$work/www"
head -c 90000 /dev/urandom >"$work/www/large.bin"
head -c 30000 /dev/urandom >"$work/www/medium.bin"
head -c 4000 /dev/urandom >"$work/www/small.bin"
rec_spawn "$work/http.log" ip netns exec "$srv" /usr/bin/python3 -m http.server 8080 --bind 0.0.0.0 \
  --directory "$work/www"
rec_spawn "$work/dns.log" ip netns exec "$srv" /usr/bin/python3 "$here/dns-responder.py" 10.77.0.1 53

rec_tcpdump "$work/tcpdump.log" ip netns exec "$cli" tcpdump -i vtex0 -s 0 -U -w "$work/capture.pcap"
tcpdump_pid=$rec_pid
rec_await 200 ip netns exec "$cli" curl -s -o /dev/null http://10.77.0.1:8080/small.bin

c() { ip netns exec "$cli" "$@"; }
c curl -s -o /dev/null --interface 10.77.0.11 http://10.77.0.1:8080/large.bin
c curl -s -o /dev/null --interface 10.77.0.11 http://10.77.0.1:8080/large.bin
c curl -s -o /dev/null --interface 10.77.0.12 http://10.77.0.2:8080/medium.bin
c curl -s -o /dev/null --interface 10.77.0.12 http://10.77.0.1:8080/medium.bin
c curl -s -o /dev/null --interface 10.77.0.13 http://10.77.0.2:8080/small.bin
for name in www.example.test mail.example.test ftp.example.test; do
  c dig +short +tries=1 +time=2 -b 10.77.0.13 @10.77.0.1 "$name" A >/dev/null
done
c dig +short +tries=1 +time=2 -b 10.77.0.12 @10.77.0.1 www.example.test TXT >/dev/null
c ping -q -c 4 -i 0.2 -s 200 -I 10.77.0.11 10.77.0.2 >/dev/null
c ping -q -c 3 -i 0.2 -I 10.77.0.13 10.77.0.1 >/dev/null

# tcpdump reads its ring a little behind the wire: give it a moment before it stops.
sleep 1
rec_stop "$tcpdump_pid" INT
cp "$work/capture.pcap" "$out"
echo "wrote $out: $(stat -c %s "$out") bytes"
