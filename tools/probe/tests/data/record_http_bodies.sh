#!/bin/sh
# Records curl fetching every path of http_bodies.py from 127.0.0.1:80 and 127.0.0.1:8080, on the loopback of
# the network namespace it runs in (run it under "unshare -n"), into the capture file $1. The fetches run one
# after the other, each with a request header the searches look for, then a last request whose arrival in the
# file shows that every packet before it is there. Every wait is bounded; exits non-zero
# when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
here=$(dirname "$0")
# Segments that fit the snap length whole: the engine skips a packet cut short.
ip link set lo mtu 9000 up
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -s 65535 -B 262144 -U -w "$out" tcp 2>"$dir/tcpdump.err" &
dump=$!
: >"$dir/server.out"
/usr/bin/python3 "$here/http_bodies.py" 80 8080 >"$dir/server.out" 2>&1 &
web=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null && grep -q ready "$dir/server.out" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump $web; exit 1; }; sleep 0.05
done
for port in 80 8080; do
  for path in plain length lower chunked gzip gzipchunked split overlap binary file long; do
    curl -s --max-time 20 -H "X-Probe-Tag: hdr-3391" -o /dev/null "http://127.0.0.1:$port/$path"
  done
done
# Packets reach the file in order: once the last request is in it, so is everything before it.
curl -s --max-time 20 -o /dev/null "http://127.0.0.1:80/end-of-capture"
i=0
until grep -q "end-of-capture" "$out" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump $web; exit 1; }; sleep 0.05
done
kill $web
kill -INT $dump
wait $dump || true
