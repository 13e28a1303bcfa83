#!/bin/sh
# Records two HTTP downloads of 1 MB with curl over a lossy loopback in the network namespace it runs in
# (run it under "unshare -n"), into the capture file $1. The loss is netem's ("loss 5% delay 20ms") where the
# kernel has it; elsewhere an nftables rule drops every tenth TCP segment of more than 500 bytes without SYN, FIN
# or RST after the capture took it, so the capture holds both the lost segment and its retransmission. Every
# wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
if ! tc qdisc add dev lo root netem loss 5% delay 20ms 2>/dev/null; then
  nft add table inet loss
  nft add chain inet loss in '{ type filter hook input priority 0; }'
  nft add rule inet loss in tcp flags '&' '(syn|fin|rst)' == 0 ip length gt 500 numgen inc mod 10 0 counter drop
fi
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -B 32768 -w "$out" tcp
dump=$rec_pid
mkdir -p "$dir/www" && head -c 1000000 /dev/urandom >"$dir/www/blob"
rec_spawn /dev/null /usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www"
web=$rec_pid
for n in 1 2; do
  curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 60 -o /dev/null http://127.0.0.2:8089/blob
done
rec_stop $web
# Stop once the server's FIN of the last download is in the file.
rec_await 200 rec_has "$out" 2 'tcp[tcpflags] & tcp-fin != 0 and src port 8089'
rec_stop $dump INT
