#!/bin/sh
# Records real clients on the loopback of the network namespace it runs in (run it under "unshare -n") into
# the capture file $1: three HTTP fetches of 4 MB and one of 20 kB with curl from a Python server, then a
# DNS query with dig (UDP). Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -B 262144 -U -w "$out" ip
dump=$rec_pid
mkdir -p "$dir/www"
head -c 4000000 /dev/urandom >"$dir/www/big.bin"
head -c 20000 /dev/urandom >"$dir/www/small.bin"
rec_spawn /dev/null /usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www"
web=$rec_pid
for f in big.bin small.bin big.bin big.bin; do
  curl -s --limit-rate 40M --retry 50 --retry-connrefused --retry-delay 0 --max-time 20 -o /dev/null "http://127.0.0.2:8089/$f"
done
rec_stop $web
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
rec_await 200 rec_has "$out" 1 'udp port 5353'
rec_stop $dump INT
