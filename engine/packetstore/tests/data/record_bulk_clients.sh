#!/bin/sh
# Records real clients on the loopback of the network namespace it runs in (run it under "unshare -n") into
# the capture file $1: three HTTP fetches of 4 MB and one of 20 kB with curl from a Python server, then a
# DNS query with dig (UDP). Every wait is bounded; exits non-zero when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
ip link set lo up
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -B 262144 -U -w "$out" ip 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
mkdir -p "$dir/www"
head -c 4000000 /dev/urandom >"$dir/www/big.bin"
head -c 20000 /dev/urandom >"$dir/www/small.bin"
/usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www" >/dev/null 2>&1 &
web=$!
for f in big.bin small.bin big.bin big.bin; do
  curl -s --limit-rate 40M --retry 50 --retry-connrefused --retry-delay 0 --max-time 20 -o /dev/null "http://127.0.0.2:8089/$f"
done
kill $web
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
i=0
until [ "$(tcpdump -r "$out" 'udp port 5353' 2>/dev/null | wc -l)" -ge 1 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
