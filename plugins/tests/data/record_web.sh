#!/bin/sh
# Records curl against a small HTTP server and openssl s_client against two TLS servers (a self-signed
# certificate, and a leaf under an intermediate and a root authority, all made with openssl req) on the
# loopback of the network namespace it runs in (run it under "unshare -n"), into the capture file $1; the
# certificates and served files go into the directory $2. Every wait is bounded; exits non-zero when a step
# fails.
set -e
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

# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
tcpdump -i lo -U -w "$out" tcp port 8080 or tcp port 8443 or tcp port 8444 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
done
(cd site && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 8080 >/dev/null 2>&1) &
web=$!
openssl s_server -quiet -accept 8443 -cert leaf.pem -key leaf.key -cert_chain chain.pem -www >/dev/null 2>&1 &
chained=$!
openssl s_server -quiet -accept 8444 -cert self.pem -key self.key -www >/dev/null 2>&1 &
signed=$!
stop() { kill $web $chained $signed $dump 2>/dev/null; exit 1; }

# The servers may still be starting: each first client retries until it is answered.
i=0
until curl -s -o /dev/null --resolve www.example.com:8080:127.0.0.1 http://www.example.com:8080/; do
  i=$((i + 1)); [ $i -lt 100 ] || stop; sleep 0.05
done
curl -s -o /dev/null --resolve www.example.com:8080:127.0.0.1 http://www.example.com:8080/data.json || stop
for port_cipher in 8443:ECDHE-RSA-AES128-GCM-SHA256 8444:ECDHE-RSA-AES256-GCM-SHA384; do
  port=${port_cipher%%:*}
  i=0
  until echo Q | openssl s_client -connect 127.0.0.1:$port -tls1_2 -cipher ${port_cipher#*:} >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || stop; sleep 0.05
  done
done
kill $web $chained $signed
# Every connection is closed from both sides before the recording ends.
i=0
until [ "$(tcpdump -r "$out" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l)" -ge 8 ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
done
kill -INT $dump
wait $dump || true
