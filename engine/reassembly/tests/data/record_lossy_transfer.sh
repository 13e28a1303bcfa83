#!/bin/sh
# Records two HTTP downloads of 1 MB with curl over a lossy loopback in the network namespace it runs in
# (run it under "unshare -n"), into the capture file $1. The loss is netem's ("loss 5% delay 20ms") where the
# kernel has it; elsewhere an nftables rule drops every 20th TCP segment without SYN, FIN or RST after the
# capture took it, so the capture holds both the lost segment and its retransmission. Every wait is bounded;
# exits non-zero when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
ip link set lo up
ip link set lo mtu 1500
if ! tc qdisc add dev lo root netem loss 5% delay 20ms 2>/dev/null; then
  nft add table inet loss
  nft add chain inet loss in '{ type filter hook input priority 0; }'
  nft add rule inet loss in tcp flags '&' '(syn|fin|rst)' == 0 ip length gt 500 numgen inc mod 10 0 counter drop
fi
tcpdump -i lo -U -B 32768 -w "$out" tcp 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
mkdir -p "$dir/www" && head -c 1000000 /dev/urandom >"$dir/www/blob"
/usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www" >/dev/null 2>&1 &
web=$!
for n in 1 2; do
  curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 60 -o /dev/null http://127.0.0.2:8089/blob
done
kill $web
wait $web || true
# tcpdump writes each packet as it takes it (-U): stop it once the server's FIN of the last download is in.
i=0
until [ "$(tcpdump -r "$out" 'tcp[tcpflags] & tcp-fin != 0 and src port 8089' 2>/dev/null | wc -l)" -ge 2 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
nft list ruleset >"$dir/nft.txt" 2>/dev/null || true
kill -INT $dump
wait $dump || true
