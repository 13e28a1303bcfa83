#!/bin/sh
# Records HTTP requests whose texts are not all UTF-8 on the loopback of the network namespace it runs in
# (run it under "unshare -n"), into the capture file $1: curl sends a Host value and a request target of
# bytes that are no UTF-8 (and a target holding the text of an escape), a small server answers with a
# Latin-1 content type; a plain request and answer ride beside them. Every wait is bounded; exits non-zero
# when a step fails.
set -e
out="$1"
dir=$(dirname "$out")
ip link set lo up
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -U -s 0 -w "$out" tcp port 8090 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
/usr/bin/python3 -c '
import socketserver
class Answer(socketserver.StreamRequestHandler):
    def handle(self):
        request = b""
        while not request.endswith(b"\r\n\r\n"):
            chunk = self.rfile.read1(4096)
            if not chunk:
                return
            request += chunk
        plain = request.split(b" ")[1].startswith(b"/plain")
        kind = b"text/plain" if plain else b"text/h\xe9ml"
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: " + kind + b"\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
socketserver.TCPServer.allow_reuse_address = True
socketserver.TCPServer(("127.0.0.3", 8090), Answer).serve_forever()
' >/dev/null 2>&1 &
web=$!
stop() { kill $web $dump 2>/dev/null; exit 1; }
base=http://127.0.0.3:8090
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null -H "Host: www.example.com" \
  "$base/plain" || stop
curl -s --max-time 10 -o /dev/null -H "$(printf 'Host: h\377\376.example')" \
  --request-target "$(printf '/p\377\\xFF\\q')" "$base/" || stop
kill $web
# Both connections are closed from both sides before the recording ends.
i=0
until [ "$(tcpdump -r "$out" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l)" -ge 4 ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
