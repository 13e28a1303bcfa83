#!/bin/sh
# Records HTTP (curl), DNS (dig) and ICMP (ping) traffic between 127.0.0.1 and 127.0.0.2 on the loopback of
# the network namespace it runs in (run it under "unshare -n"), into the capture file $1. Every wait is
# bounded; exits non-zero when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
ip link set lo up
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -U -w "$out" ip 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
mkdir -p "$dir/www" && echo "hello from the metering test" >"$dir/www/index.html"
/usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www" >/dev/null 2>&1 &
web=$!
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null http://127.0.0.2:8089/index.html
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
ping -c 3 -i 0.2 -W 1 127.0.0.2 >/dev/null
kill $web
# tcpdump writes each packet as it takes it (-U): stop it once the last echo reply is in the file.
i=0
until [ "$(tcpdump -r "$out" 'icmp[icmptype] = icmp-echoreply' 2>/dev/null | wc -l)" -ge 3 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
