#!/bin/sh
# Records curl fetching every answer of search_http_server.py (port 80, and /raw on 8080) on the loopback
# of the network namespace it runs in (run it under "unshare -n") into DIR/search.pcap; DIR/clients.txt
# gets one line per fetch: curl's local port, the server port and the path; DIR/body.<path> the body as
# curl decoded it. /length and /gzip share one connection. Every wait is bounded; exits non-zero when a
# step fails.
set -e
dir="$1"
here=$(dirname "$0")
ip link set lo up
ip link set lo mtu 1500
# Segments as a real link carries them: no GSO frames larger than the MTU (nor than the snap length).
ip link set lo gso_max_size 1500
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -s 65535 -B 262144 -U -w "$dir/search.pcap" tcp 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
/usr/bin/python3 "$here/search_http_server.py" "$dir" 80 >"$dir/server80.err" 2>&1 &
web1=$!
/usr/bin/python3 "$here/search_http_server.py" "$dir" 8080 >"$dir/server8080.err" 2>&1 &
web2=$!
i=0
until [ -f "$dir/ready.80" ] && [ -f "$dir/ready.8080" ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump $web1 $web2; exit 1; }; sleep 0.05
done
fetch() {
  port=$1; shift
  args=""
  for path in "$@"; do
    args="$args -o $dir/body.${path#/} http://127.0.0.1:$port$path"
  done
  # shellcheck disable=SC2086
  curl -s --compressed --max-time 20 -H 'X-Request-Marker: request-needle' -w "%{local_port} $port %{url_effective}\n" \
    $args >>"$dir/clients.txt"
}
fetch 80 /plain
fetch 80 /length /gzip
fetch 80 /chunked
fetch 80 /gzipchunked
fetch 80 /ratio
fetch 80 /big
fetch 80 /binary
fetch 80 /lower
fetch 8080 /raw
# tcpdump writes what it has read when it stops: wait until it has read the last connection's two FINs.
i=0
until [ "$(tcpdump -r "$dir/search.pcap" -nn 'tcp port 8080 and tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l)" -ge 2 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump $web1 $web2; exit 1; }; sleep 0.05
done
kill $web1 $web2
kill -INT $dump
wait $dump || true
