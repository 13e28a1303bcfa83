#!/bin/sh
# Records curl fetching every answer of search_http_server.py (port 80, and /raw on 8080) on the loopback
# of the network namespace it runs in (run it under "unshare -n") into DIR/search.pcap; DIR/clients.txt
# gets one line per fetch: curl's local port, the server port and the path; DIR/body.<path> the body as
# curl decoded it. /length and /gzip share one connection. Every wait is bounded; exits non-zero when a
# step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
dir="$1"
here=$(dirname "$0")
ip link set lo up
ip link set lo mtu 1500
# Segments as a real link carries them: no GSO frames larger than the MTU (nor than the snap length).
ip link set lo gso_max_size 1500
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -s 65535 -B 262144 -U -w "$dir/search.pcap" tcp
dump=$rec_pid
rec_spawn "$dir/server80.err" /usr/bin/python3 "$here/search_http_server.py" "$dir" 80
web1=$rec_pid
rec_spawn "$dir/server8080.err" /usr/bin/python3 "$here/search_http_server.py" "$dir" 8080
web2=$rec_pid
rec_await 200 test -f "$dir/ready.80"
rec_await 200 test -f "$dir/ready.8080"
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
rec_await 200 rec_has "$dir/search.pcap" 2 'tcp port 8080 and tcp[tcpflags] & tcp-fin != 0'
rec_stop $web1
rec_stop $web2
rec_stop $dump INT
