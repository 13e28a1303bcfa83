#!/bin/sh
# Records curl's HTTP requests and dig's DNS queries (some answered with errors) on the loopback of the network
# namespace it runs in (run it under "unshare -n"), into the capture file $1. The DNS responder is the plug-in
# tests' own. Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
responder="$2"
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -s 0 -w "$out" 'tcp port 8089 or udp port 53'
dump=$rec_pid

mkdir -p "$dir/www/a" && echo "hello" >"$dir/www/index.html" && echo "logo" >"$dir/www/a/logo.png"
rec_spawn /dev/null /usr/bin/python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
http.server.ThreadingHTTPServer(("127.0.0.2", 8089), handler).serve_forever()
' "$dir/www"
web=$rec_pid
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
rec_stop $web

rec_spawn /dev/null /usr/bin/python3 "$responder" 127.0.0.53 53
dns=$rec_pid
# The responder may still be starting: dig asks again until it answers.
dig_from() { dig +tries=1 +time=1 -b "$1" @127.0.0.53 "$2" A >/dev/null 2>&1; }
ask() {  # source name
  rec_await 50 dig_from "$1" "$2"
}
ask 127.0.0.11 plain.example.com
ask 127.0.0.11 nosuch.example.org
ask 127.0.0.12 missing.example.net
ask 127.0.0.12 mail.example.com
ask 127.0.0.13 gone.example.org
ask 127.0.0.11 absent.example.com
rec_stop $dns
rec_await 200 rec_has "$out" 6 'udp src port 53'
rec_stop $dump INT
