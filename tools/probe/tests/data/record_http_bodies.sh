#!/bin/sh
# Records curl fetching every path of http_bodies.py from 127.0.0.1:80 and 127.0.0.1:8080, on the loopback of
# the network namespace it runs in (run it under "unshare -n"), into the capture file $1. The fetches run one
# after the other, each with a request header the searches look for, then a last request whose arrival in the
# file shows that every packet before it is there. Every wait is bounded; exits non-zero
# when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
here=$(dirname "$0")
# Segments that fit the snap length whole: the engine skips a packet cut short.
ip link set lo mtu 9000 up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -s 65535 -B 262144 -U -w "$out" tcp
dump=$rec_pid
: >"$dir/server.out"
rec_spawn "$dir/server.out" /usr/bin/python3 "$here/http_bodies.py" 80 8080
web=$rec_pid
rec_await 200 grep -q ready "$dir/server.out"
for port in 80 8080; do
  for path in plain length lower chunked gzip gzipchunked split overlap binary file long; do
    curl -s --max-time 20 -H "X-Probe-Tag: hdr-3391" -o /dev/null "http://127.0.0.1:$port/$path"
  done
done
# Packets reach the file in order: once the last request is in it, so is everything before it.
curl -s --max-time 20 -o /dev/null "http://127.0.0.1:80/end-of-capture"
rec_await 200 grep -q "end-of-capture" "$out"
rec_stop $web
rec_stop $dump INT
