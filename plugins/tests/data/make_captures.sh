#!/bin/bash
# Makes the capture fixtures of the plug-in tests with real clients (needs root): two network namespaces
# joined by a veth pair, an HTTP server in one, curl over IPv4 and IPv6, dig to a port nobody serves (the
# ICMP port-unreachable answers come too) and ping, captured on the client's side; then the IPv4 frames
# rewritten into VLAN-tagged, PPPoE, MPLS and Linux cooked forms by tcprewrite and wrap_frames.py.
#   bash make_captures.sh <output directory>
set -euo pipefail
out=$(realpath "${1:-.}")
here=$(dirname "$(realpath "$0")")
a=vtcapa$$ b=vtcapb$$
. "$here/../../../common/tests/support/recorder.sh"
rec_tmpdir
work=$rec_dir

rec_netns $a
rec_netns $b
ip link add veth-a netns $a type veth peer name veth-b netns $b
ip -n $a addr add 10.0.0.1/24 dev veth-a
ip -n $b addr add 10.0.0.2/24 dev veth-b
ip -n $a addr add fd00::1/64 dev veth-a nodad
ip -n $b addr add fd00::2/64 dev veth-b nodad
for n in $a $b; do ip -n $n link set lo up; done
ip -n $a link set veth-a up
ip -n $b link set veth-b up

echo hello > "$work/index.html"
rec_spawn /dev/null ip netns exec $b /usr/bin/python3 -m http.server --bind :: --directory "$work" 8080
listens() { ip netns exec $b ss -ltn | grep -q ':8080'; }
rec_await 200 listens

rec_tcpdump "$work/tcpdump.log" ip netns exec $a tcpdump -i veth-a -U -s 0 -w "$work/all.pcap"
dump=$rec_pid

ip netns exec $a curl -s -4 -o /dev/null http://10.0.0.2:8080/index.html
ip netns exec $a curl -s -6 -o /dev/null "http://[fd00::2]:8080/index.html"
ip netns exec $a dig @10.0.0.2 -p 5353 +tries=1 +time=1 example.com >/dev/null || true
ip netns exec $a ping -c 2 -i 0.2 10.0.0.2 >/dev/null
ip netns exec $a ping -6 -c 2 -i 0.2 fd00::2 >/dev/null
# The last echo reply in the file means every frame before it is there.
rec_await 200 rec_has "$work/all.pcap" 2 'icmp6 and ip6[40] = 129'
rec_stop $dump INT

# Drop the neighbour discovery and ARP frames, whose number depends on timing.
tshark -r "$work/all.pcap" -Y "ip or (ipv6 and not icmpv6.type >= 133)" -w "$out/ns-traffic.pcap" -F pcap
tshark -r "$out/ns-traffic.pcap" -Y ip -w "$work/ip4.pcap" -F pcap
tcprewrite --enet-vlan=add --enet-vlan-tag=100 --enet-vlan-cfi=0 --enet-vlan-pri=0 \
  --infile="$work/ip4.pcap" --outfile="$out/vlan.pcap"
/usr/bin/python3 "$here/wrap_frames.py" pppoe "$work/ip4.pcap" "$out/pppoe.pcap"
/usr/bin/python3 "$here/wrap_frames.py" mpls "$work/ip4.pcap" "$out/mpls.pcap"
/usr/bin/python3 "$here/wrap_frames.py" sll "$out/ns-traffic.pcap" "$out/sll.pcap"
