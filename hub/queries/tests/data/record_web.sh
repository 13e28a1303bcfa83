#!/bin/sh
# Records curl's HTTP requests and dig's DNS queries (some answered with errors) on the loopback of the network
# namespace it runs in (run it under "unshare -n"), into the capture file $1. The DNS responder is the plug-in
# tests' own. Every wait is bounded; exits non-zero when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
responder="$2"
ip link set lo up
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -U -s 0 -w "$out" 'tcp port 8089 or udp port 53' 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done

mkdir -p "$dir/www/a" && echo "hello" >"$dir/www/index.html" && echo "logo" >"$dir/www/a/logo.png"
/usr/bin/python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
http.server.ThreadingHTTPServer(("127.0.0.2", 8089), handler).serve_forever()
' "$dir/www" >/dev/null 2>&1 &
web=$!
base=http://127.0.0.2:8089
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null -A "curl/probe" "$base/"
get() {  # source agent path
  curl -s --max-time 10 -o /dev/null --interface "$1" -A "$2" "$base$3"
}
get 127.0.0.11 "Mozilla/5.0 (X11)" "/index.html"
get 127.0.0.11 "Mozilla/5.0 (X11)" "/a/logo.png"
get 127.0.0.12 "curl/8.0" "/a/missing?q=it's_100%25"
get 127.0.0.12 "Wget/1.21" "/search?q=veltor"
get 127.0.0.13 "curl/8.0" "/a/logo.png?v=2"
get 127.0.0.13 "python-requests/2.28" "/api/items"
kill $web

/usr/bin/python3 "$responder" 127.0.0.53 53 &
dns=$!
ask() {  # source name
  i=0
  until dig +tries=1 +time=1 -b "$1" @127.0.0.53 "$2" A >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 50 ] || { kill $dns $dump; exit 1; }
  done
}
ask 127.0.0.11 plain.example.com
ask 127.0.0.11 nosuch.example.org
ask 127.0.0.12 missing.example.net
ask 127.0.0.12 mail.example.com
ask 127.0.0.13 gone.example.org
ask 127.0.0.11 absent.example.com
kill $dns
i=0
until [ "$(tcpdump -r "$out" 'udp src port 53' 2>/dev/null | wc -l)" -ge 6 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
