#!/bin/sh
# Records TCP conversations over IPv4 and IPv6 on the loopback of the network namespace it runs in (run it
# under "unshare -n"): curl against a small HTTP server, and TLS between openssl s_client and s_server, into
# the capture file $1. Every wait is bounded; exits non-zero when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
ip link set lo up
ip addr add ::1/128 dev lo 2>/dev/null || true
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -U -w "$out" tcp 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
mkdir -p "$dir/www" && echo "hello from the session test" >"$dir/www/index.html"
/usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www" >/dev/null 2>&1 &
web4=$!
/usr/bin/python3 -m http.server 8090 --bind ::1 --directory "$dir/www" >/dev/null 2>&1 &
web6=$!
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null http://127.0.0.2:8089/index.html
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null "http://[::1]:8090/index.html"
kill $web4 $web6
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/tls.key" -out "$dir/tls.crt" -days 1 -subj /CN=veltor.test \
  >/dev/null 2>&1
for host in 127.0.0.2 ::1; do
  openssl s_server -quiet -accept "[$host]:8443" -cert "$dir/tls.crt" -key "$dir/tls.key" -naccept 1 \
    >/dev/null 2>&1 &
  tls=$!
  i=0
  until echo hello | openssl s_client -quiet -connect "[$host]:8443" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { kill $tls $dump; exit 1; }; sleep 0.05
  done
  wait $tls || true
done
# A refused connection marks the end: tcpdump writes in order (-U), so once its reset is in the file every
# earlier packet is too.
curl -s --max-time 2 http://127.0.0.3:9/ >/dev/null 2>&1 || true
i=0
until [ "$(tcpdump -r "$out" 'tcp port 9 and tcp[tcpflags] & tcp-rst != 0' 2>/dev/null | wc -l)" -ge 1 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
