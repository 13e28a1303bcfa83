#!/bin/sh
# Records curl against a small HTTP server and openssl s_client against two TLS servers (a self-signed
# certificate, and a leaf under an intermediate and a root authority, all made with openssl req) on the
# loopback of the network namespace it runs in (run it under "unshare -n"), into the capture file $1; the
# certificates and served files go into the directory $2. Every wait is bounded; exits non-zero when a step
# fails.
set -e
. "$(dirname "$0")/../../../common/tests/support/recorder.sh"
out="$1"
dir="$2"
mkdir -p "$dir/site"
cd "$dir"
ip link set lo up

req() {  # name subject [issuer-name] [extensions]
  if [ -z "$3" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$1.key" -out "$1.pem" -subj "$2" \
      -addext "basicConstraints=critical,CA:TRUE" >/dev/null 2>&1
  else
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" >/dev/null 2>&1
    printf '%s\n' "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 -extfile "$1.ext" \
      -out "$1.pem" >/dev/null 2>&1
  fi
}
req self "/O=Example Self, Inc./CN=self.example.com"
req root "/O=Veltor Test Roots Ltd/CN=Veltor Test Root CA"
req inter "/O=Veltor Test Roots Ltd/CN=Veltor Test Issuing CA" root "basicConstraints=critical,CA:TRUE"
req leaf "/O=Example Web Corp INC/CN=www.example.com" inter "basicConstraints=CA:FALSE"
cat inter.pem root.pem >chain.pem
printf '{"ok": true}\n' >site/data.json

rec_tcpdump "$dir/tcpdump.err" tcpdump -i lo -U -w "$out" tcp port 8080 or tcp port 8443 or tcp port 8444
dump=$rec_pid
rec_spawn /dev/null /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory site 8080
web=$rec_pid
rec_spawn /dev/null openssl s_server -quiet -accept 8443 -cert leaf.pem -key leaf.key -cert_chain chain.pem -www
chained=$rec_pid
rec_spawn /dev/null openssl s_server -quiet -accept 8444 -cert self.pem -key self.key -www
signed=$rec_pid

# The servers may still be starting: each first client retries until it is answered.
get() { curl -s -o /dev/null --resolve www.example.com:8080:127.0.0.1 "http://www.example.com:8080/$1"; }
rec_await 100 get ""
get data.json
handshake() { echo Q | openssl s_client -connect "127.0.0.1:$1" -tls1_2 -cipher "$2" >/dev/null 2>&1; }
for port_cipher in 8443:ECDHE-RSA-AES128-GCM-SHA256 8444:ECDHE-RSA-AES256-GCM-SHA384; do
  rec_await 100 handshake "${port_cipher%%:*}" "${port_cipher#*:}"
done
rec_stop $web
rec_stop $chained
rec_stop $signed
# Every connection is closed from both sides before the recording ends.
rec_await 200 rec_has "$out" 8 'tcp[tcpflags] & tcp-fin != 0'
rec_stop $dump INT
