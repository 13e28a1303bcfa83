#!/bin/sh
# Records TCP connections of real clients between 127.0.0.1 and 127.0.0.2 on the loopback of the network
# namespace it runs in (run it under "unshare -n"), into the capture file $1: three HTTP fetches with curl
# from a Python server and two TLS handshakes with openssl s_client against openssl s_server, then a DNS
# query with dig (UDP). Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -w "$out" ip
dump=$rec_pid
mkdir -p "$dir/www" && head -c 20000 /dev/zero | tr '\0' 'v' >"$dir/www/index.html"
rec_spawn /dev/null /usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www"
web=$rec_pid
for n in 1 2 3; do
  curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null http://127.0.0.2:8089/index.html
done
rec_stop $web
openssl req -x509 -newkey rsa:2048 -nodes -subj /O=veltor-test/CN=127.0.0.2 -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
rec_spawn /dev/null openssl s_server -accept 127.0.0.2:8443 -cert "$dir/cert.pem" -key "$dir/key.pem" -quiet
tls=$rec_pid
handshake() { echo hello | openssl s_client -connect 127.0.0.2:8443 -quiet >/dev/null 2>&1; }
for n in 1 2; do
  rec_await 100 handshake
done
rec_stop $tls
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
# Stop once the DNS query is in the file.
rec_await 200 rec_has "$out" 1 'udp port 5353'
rec_stop $dump INT
