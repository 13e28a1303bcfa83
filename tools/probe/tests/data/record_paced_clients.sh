#!/bin/sh
# Records real clients on the loopback of the network namespace it runs in (run it under "unshare -n") into
# the capture file $1: five HTTP fetches of 3 MB with curl, alternating between two Python servers
# (127.0.0.2:8089 and 127.0.0.3:8090), 1.1 s apart (pacing the traffic, not waiting for anything), so that
# the capture spans several seconds and a store of 8 MB files holds it in several slices. Every wait is
# bounded; exits non-zero when a step fails. The snap length is the longest record the engine imports.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -s 65535 -B 262144 -U -w "$out" ip
dump=$rec_pid
mkdir -p "$dir/www"
head -c 3000000 /dev/urandom >"$dir/www/big.bin"
rec_spawn /dev/null /usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www"
web1=$rec_pid
rec_spawn /dev/null /usr/bin/python3 -m http.server 8090 --bind 127.0.0.3 --directory "$dir/www"
web2=$rec_pid
for server in 127.0.0.2:8089 127.0.0.3:8090 127.0.0.2:8089 127.0.0.3:8090 127.0.0.2:8089; do
  curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 20 -o /dev/null "http://$server/big.bin"
  sleep 1.1
done
rec_stop $web1
rec_stop $web2
rec_stop $dump INT
