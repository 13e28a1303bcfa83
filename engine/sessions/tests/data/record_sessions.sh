#!/bin/sh
# Records TCP conversations over IPv4 and IPv6 on the loopback of the network namespace it runs in (run it
# under "unshare -n"): curl against a small HTTP server, and TLS between openssl s_client and s_server, into
# the capture file $1. Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
ip addr add ::1/128 dev lo 2>/dev/null || true
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -w "$out" tcp
dump=$rec_pid
mkdir -p "$dir/www" && echo "hello from the session test" >"$dir/www/index.html"
rec_spawn /dev/null /usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www"
web4=$rec_pid
rec_spawn /dev/null /usr/bin/python3 -m http.server 8090 --bind ::1 --directory "$dir/www"
web6=$rec_pid
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null http://127.0.0.2:8089/index.html
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null "http://[::1]:8090/index.html"
rec_stop $web4
rec_stop $web6
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/tls.key" -out "$dir/tls.crt" -days 1 -subj /CN=veltor.test \
  >/dev/null 2>&1
handshake() { echo hello | openssl s_client -quiet -connect "[$1]:8443" >/dev/null 2>&1; }
for host in 127.0.0.2 ::1; do
  rec_spawn /dev/null openssl s_server -quiet -accept "[$host]:8443" -cert "$dir/tls.crt" -key "$dir/tls.key" \
    -naccept 1
  tls=$rec_pid
  rec_await 100 handshake "$host"
  rec_wait $tls || true
done
# A refused connection marks the end: tcpdump writes in order (-U), so once its reset is in the file every
# earlier packet is too.
curl -s --max-time 2 http://127.0.0.3:9/ >/dev/null 2>&1 || true
rec_await 200 rec_has "$out" 1 'tcp port 9 and tcp[tcpflags] & tcp-rst != 0'
rec_stop $dump INT
