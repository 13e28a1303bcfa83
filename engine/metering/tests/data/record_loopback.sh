#!/bin/sh
# Records HTTP (curl), DNS (dig) and ICMP (ping) traffic between 127.0.0.1 and 127.0.0.2 on the loopback of
# the network namespace it runs in (run it under "unshare -n"), into the capture file $1. Every wait is
# bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -w "$out" ip
dump=$rec_pid
mkdir -p "$dir/www" && echo "hello from the metering test" >"$dir/www/index.html"
rec_spawn /dev/null /usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www"
web=$rec_pid
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null http://127.0.0.2:8089/index.html
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
ping -c 3 -i 0.2 -W 1 127.0.0.2 >/dev/null
rec_stop $web
# tcpdump writes each packet as it takes it (-U): stop it once the last echo reply is in the file.
rec_await 200 rec_has "$out" 3 'icmp[icmptype] = icmp-echoreply'
rec_stop $dump INT
