#!/bin/sh
# Records HTTP, TLS and FTP conversations of real clients and servers on the loopback of the network
# namespace it runs in (run it under "unshare -n"), into the capture file $1; what the clients printed goes
# beside it; $2 is the client port of the FTP control connection whose server splits its replies. The loopback
# carries 1500-byte frames, so a large request header spans segments. Every wait is bounded; exits non-zero
# when a step fails.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
out="$1"
dir=$(dirname "$out")
ip link set lo mtu 1500
ip link set lo up
rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -s 0 -w "$out" tcp
dump=$rec_pid

# HTTP: several URLs on one kept-alive connection (the 404 last: the server closes after it), then a request
# header larger than a segment.
mkdir -p "$dir/www" && echo "hello from the content test" >"$dir/www/index.html"
head -c 20000 /dev/urandom >"$dir/www/data.bin"
rec_spawn /dev/null /usr/bin/python3 -c '
import functools, http.server, sys
http.server.SimpleHTTPRequestHandler.protocol_version = "HTTP/1.1"
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
http.server.ThreadingHTTPServer(("127.0.0.2", 8089), handler).serve_forever()
' "$dir/www"
web=$rec_pid
base=http://127.0.0.2:8089
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 -o /dev/null "$base/"
curl -s --max-time 10 -o /dev/null -o /dev/null -o /dev/null "$base/index.html" "$base/data.bin" "$base/missing"
curl -s --max-time 10 -o /dev/null -H "X-Big: $(head -c 3000 /dev/zero | tr '\0' a)" "$base/index.html?big=1"
rec_stop $web

# HTTP bodies without a length: a gzip body in chunks, then a plain chunked one on the same connection, so
# the second request is found after a body the stage must pass over.
rec_spawn /dev/null /usr/bin/python3 -c '
import gzip, http.server, os
class Chunks(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = os.urandom(6000).hex().encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        if self.path.startswith("/gzip"):
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for at in range(0, len(body), 1000):
            piece = body[at:at + 1000]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.2", 8090), Chunks).serve_forever()
'
web=$rec_pid
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 --compressed -o "$dir/gzip.out" \
  -o "$dir/chunked.out" http://127.0.0.2:8090/gzip http://127.0.0.2:8090/chunked
rec_stop $web

# TLS 1.2: a server certificate under an intermediate under a root, three times (the stage decodes per
# shard, and of three flows two share one of the offline pipe's two shards, so a chain is found in the
# cache), and a self-signed one.
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -out "$dir/$1.crt" -days 2 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
}
signed() {  # name subject issuer ca?
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -out "$dir/$1.csr" -subj "$2" >/dev/null 2>&1
  printf 'basicConstraints=critical,CA:%s\n' "$4" >"$dir/$1.ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$3.crt" -CAkey "$dir/$3.key" -CAcreateserial -days 2 \
    -extfile "$dir/$1.ext" -out "$dir/$1.crt" >/dev/null 2>&1
}
ca root "/O=Veltor Root Org/CN=Veltor Test Root"
signed inter "/O=Veltor Inter Org/CN=Veltor Test Intermediate" root TRUE
signed server "/O=Veltor Server Org/CN=veltor.test" inter FALSE
cat "$dir/inter.crt" "$dir/root.crt" >"$dir/chain.crt"
ca self "/O=Veltor Self Org/CN=self.veltor.test"
tls() {  # port name accepts extra...
  port=$1; name=$2; n=$3; shift 3
  rec_spawn /dev/null openssl s_server -quiet -tls1_2 -accept "127.0.0.2:$port" -cert "$dir/$name.crt" \
    -key "$dir/$name.key" -naccept "$n" "$@"
  tls=$rec_pid
  for k in $(seq "$n"); do
    rec_await 100 handshake "$port" "$dir/$name.$k.showcerts"
  done
  rec_wait $tls || true
}
handshake() {  # port output
  echo hello | openssl s_client -tls1_2 -showcerts -connect "127.0.0.2:$1" >"$2" 2>&1
}
tls 8443 server 3 -cert_chain "$dir/chain.crt"
tls 8444 self 1

# FTP: twenty passive-mode downloads on one control connection. The offline pipe's two shards split flows
# by their key, so a data connection shares its control connection's shard only now and then; of twenty,
# some do.
mkdir -p "$dir/ftp" && for i in $(seq 20); do echo "file $i over ftp" >"$dir/ftp/f$i.txt"; done
rec_spawn /dev/null /usr/bin/python3 -m pyftpdlib -i 127.0.0.2 -p 21 -d "$dir/ftp"
ftp=$rec_pid
curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 20 --disable-epsv -o "$dir/ftp#1.out" \
  "ftp://127.0.0.2/f[1-20].txt"
rec_stop $ftp

# The same from a server that writes each "227" reply in two segments (no delay between its writes), on a
# control connection from client port $2 (the test picks one its second shard takes, so the data connections
# of its first shard are met before their replies are whole).
rec_spawn /dev/null /usr/bin/python3 -c '
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
class Split(FTPHandler):
    def respond(self, resp, *args, **kwargs):
        if not resp.startswith("227 "):
            return super().respond(resp, *args, **kwargs)
        self.push(resp[:20])
        self.push(resp[20:] + "\r\n")
authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[1])
Split.authorizer = authorizer
FTPServer(("127.0.0.4", 21), Split).serve_forever()
' "$dir/ftp"
ftp=$rec_pid
# Listening first: a refused try would take the client port.
/usr/bin/python3 -c '
import socket, sys, time
for i in range(200):
    try:
        socket.create_connection(("127.0.0.4", 21)).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
'
curl -s --max-time 20 --disable-epsv --local-port "$2-$(($2 + 100))" \
  -o "$dir/split#1.out" "ftp://127.0.0.4/f[1-20].txt"
rec_stop $ftp

# A refused connection marks the end: tcpdump writes in order (-U), so once its reset is in the file every
# earlier packet is too.
curl -s --max-time 2 http://127.0.0.3:9/ >/dev/null 2>&1 || true
rec_await 200 rec_has "$out" 1 'tcp port 9 and tcp[tcpflags] & tcp-rst != 0'
rec_stop $dump INT
