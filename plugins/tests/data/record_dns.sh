#!/bin/sh
# Records dig's queries against dns_responder.py on the loopback of the network namespace it runs in (run it
# under "unshare -n"), into the capture file $1. Every wait is bounded; exits non-zero when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
here=$(dirname "$0")
ip link set lo up
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -U -w "$out" udp port 53 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
/usr/bin/python3 "$here/dns_responder.py" 127.0.0.53 53 &
responder=$!
for name in mail.example.com www.example.com nosuch.example.org plain.example.com; do
  # The responder may still be starting: dig retries until it answers.
  i=0
  until dig +tries=1 +time=1 @127.0.0.53 "$name" A >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 50 ] || { kill $responder $dump; exit 1; }
  done
done
dig +tries=1 +time=1 +noedns @127.0.0.53 mail.example.com A >/dev/null
kill $responder
i=0
until [ "$(tcpdump -r "$out" 'udp src port 53' 2>/dev/null | wc -l)" -ge 5 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
