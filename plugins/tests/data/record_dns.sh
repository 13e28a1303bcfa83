#!/bin/sh
# Records dig's queries against dns_responder.py on the loopback of the network namespace it runs in (run it
# under "unshare -n"), into the capture file $1. Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
here=$(dirname "$0")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -w "$out" udp port 53
dump=$rec_pid
rec_spawn /dev/null /usr/bin/python3 "$here/dns_responder.py" 127.0.0.53 53
responder=$rec_pid
# The responder may still be starting: dig asks again until it answers.
ask() { dig +tries=1 +time=1 @127.0.0.53 "$1" A >/dev/null 2>&1; }
for name in mail.example.com www.example.com nosuch.example.org plain.example.com; do
  rec_await 50 ask "$name"
done
dig +tries=1 +time=1 +noedns @127.0.0.53 mail.example.com A >/dev/null
rec_stop $responder
rec_await 200 rec_has "$out" 5 'udp src port 53'
rec_stop $dump INT
