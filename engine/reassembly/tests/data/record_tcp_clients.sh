#!/bin/sh
# Records TCP connections of real clients between 127.0.0.1 and 127.0.0.2 on the loopback of the network
# namespace it runs in (run it under "unshare -n"), into the capture file $1: three HTTP fetches with curl
# from a Python server and two TLS handshakes with openssl s_client against openssl s_server, then a DNS
# query with dig (UDP). Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/capture.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
start_capture "$out" ip
mkdir -p "$dir/www" && head -c 20000 /dev/zero | tr '\0' 'v' >"$dir/www/index.html"
/usr/bin/python3 -m http.server 8089 --bind 127.0.0.2 --directory "$dir/www" >/dev/null 2>&1 &
web=$!
for n in 1 2 3; do
  curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null http://127.0.0.2:8089/index.html
done
kill $web
openssl req -x509 -newkey rsa:2048 -nodes -subj /O=veltor-test/CN=127.0.0.2 -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
openssl s_server -accept 127.0.0.2:8443 -cert "$dir/cert.pem" -key "$dir/key.pem" -quiet >/dev/null 2>&1 &
tls=$!
for n in 1 2; do
  i=0
  until echo hello | openssl s_client -connect 127.0.0.2:8443 -quiet >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { kill $tls $dump; exit 1; }; sleep 0.05
  done
done
kill $tls
dig +tries=1 +time=1 @127.0.0.2 -p 5353 example.test >/dev/null || true
# Stop once the DNS query is in the file.
stop_capture "$out" 'udp port 5353' 1
