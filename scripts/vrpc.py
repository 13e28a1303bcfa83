#!/usr/bin/python3
"""A small VRP client for scripts: makes a domain's CURVE certificates and sends VRP requests.

  vrpc.py cert DIR NAME [KEY=VALUE ...]   writes DIR/NAME.cert and DIR/NAME.cert_secret (CZMQ's certificate
                                          files) with the metadata given; prints the public key
  vrpc.py send ENDPOINT REQUEST [SECONDS] sends REQUEST (a VRP::Message in protobuf text format) on a REQ
                                          socket and prints the reply in text format; exits 1 on an error
                                          reply, 2 when no reply came in SECONDS (default 30)

The VRP classes are generated from idl/vrp.proto with protoc into VRPC_GEN (default ~/.cache/veltor-vrpc)
when they are missing or older than the schema.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, '..', 'idl')


def vrp_module():
    gen = os.environ.get('VRPC_GEN') or os.path.join(os.path.expanduser('~'), '.cache', 'veltor-vrpc')
    proto = os.path.join(PROTO_DIR, 'vrp.proto')
    target = os.path.join(gen, 'vrp_pb2.py')
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(proto):
        os.makedirs(gen, exist_ok=True)
        subprocess.run(['protoc', '--python_out=' + gen, '-I', PROTO_DIR, proto], check=True)
    sys.path.insert(0, gen)
    import vrp_pb2
    return vrp_pb2


def make_cert(directory, name, pairs):
    import zmq
    meta = []
    for pair in pairs:
        key, sep, value = pair.partition('=')
        if not sep or not key or '"' in value:
            raise SystemExit('vrpc: metadata must be KEY=VALUE without quotes: ' + pair)
        meta.append('    %s = "%s"\n' % (key, value))
    public, secret = zmq.curve_keypair()
    body = 'metadata\n' + ''.join(meta) + 'curve\n    public-key = "%s"\n' % public.decode()
    path = os.path.join(directory, name + '.cert')
    with open(path, 'w') as out:
        out.write('#   ZeroMQ CURVE Public Certificate\n\n' + body)
    fd = os.open(path + '_secret', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as out:
        out.write('#   ZeroMQ CURVE **Secret** Certificate\n\n' + body +
                  '    secret-key = "%s"\n' % secret.decode())
    print(public.decode())


def send(endpoint, text, seconds):
    import zmq
    from google.protobuf import text_format
    vrp = vrp_module()
    request = text_format.Parse(text, vrp.Message())
    context = zmq.Context()
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.connect(endpoint)
    try:
        socket.send(request.SerializeToString())
        if not socket.poll(int(seconds * 1000)):
            print('vrpc: no reply from %s within %g s' % (endpoint, seconds), file=sys.stderr)
            return 2
        reply = vrp.Message()
        reply.ParseFromString(socket.recv())
    finally:
        socket.close()
        context.term()
    print(text_format.MessageToString(reply, as_one_line=True))
    return 1 if reply.command == vrp.Message.ERROR_RESPONSE else 0


def main(argv):
    if len(argv) >= 3 and argv[0] == 'cert':
        make_cert(argv[1], argv[2], argv[3:])
        return 0
    if len(argv) in (3, 4) and argv[0] == 'send':
        return send(argv[1], argv[2], float(argv[3]) if len(argv) == 4 else 30.0)
    print(__doc__.strip(), file=sys.stderr)
    return 64


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
