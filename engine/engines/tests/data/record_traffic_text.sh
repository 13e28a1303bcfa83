#!/bin/sh
# Records HTTP requests whose texts are not all UTF-8 on the loopback of the network namespace it runs in
# (run it under "unshare -n"), into the capture file $1: curl sends a Host value and a request target of
# bytes that are no UTF-8 (and a target holding the text of an escape), a small server answers with a
# Latin-1 content type; a plain request and answer ride beside them. Every wait is bounded; exits non-zero
# when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -s 0 -w "$out" tcp port 8090
dump=$rec_pid
rec_spawn /dev/null /usr/bin/python3 -c '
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
'
web=$rec_pid
base=http://127.0.0.3:8090
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null -H "Host: www.example.com" \
  "$base/plain"
curl -s --max-time 10 -o /dev/null -H "$(printf 'Host: h\377\376.example')" \
  --request-target "$(printf '/p\377\\xFF\\q')" "$base/"
rec_stop $web
# Both connections are closed from both sides before the recording ends.
rec_await 100 rec_has "$out" 4 'tcp[tcpflags] & tcp-fin != 0'
rec_stop $dump INT
