#!/bin/sh
# Records curl against a Python web server on the loopback of the network namespace it runs in (run it under
# "unshare -n"), into the capture file $2; $1 holds the served directory "www" and the files to upload. A GET
# of page.txt, then two multipart POSTs made by curl -F: report.bin sent as "re-port.pdf" and hello.txt as
# "a b.txt". Every wait is bounded; exits non-zero when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
dir="$1"; out="$2"
ip link set lo mtu 1500
ip link set lo up
# A server that reads a whole request body before it answers: one that answers early (as nginx's "return"
# does) leaves the rest of the body after its reply.
rec_spawn "$dir/server.log" /usr/bin/python3 -c '
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "7")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b"stored\n")
http.server.ThreadingHTTPServer(("127.0.0.1", 80), functools.partial(Handler, directory=sys.argv[1])).serve_forever()
' "$dir/www"
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -s 0 -w "$out" tcp port 80
dump=$rec_pid
listens() { ss -Hltn 'sport = :80' | grep -q LISTEN; }
rec_await 600 listens
fetch() {
  curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 20 -H 'Expect:' -A 'veltor-test/1' "$@"
}
base=http://127.0.0.1
fetch -o "$dir/got-page.txt" $base/page.txt
fetch -F "file=@$dir/report.bin;filename=re-port.pdf" -o /dev/null $base/upload
fetch -F "file=@$dir/hello.txt;filename=a b.txt" -o /dev/null $base/upload
# Three connections, each closed from both ends.
rec_await 600 rec_has "$out" 6 'tcp[tcpflags] & tcp-fin != 0'
rec_stop $dump INT
