#!/usr/bin/env python3
"""Opens many mutual-TLS connections to a server at once and holds them.

  client.py HOST PORT SOURCE_ADDR COUNT PROTO CA CERT KEY [PATH]

PROTO is "h2" (the client preface and SETTINGS are sent once the handshake
is through) or "http/1.1" (one GET of PATH, by default a disk's info on the
writer, its answer read). At
most a few dozen handshakes are in flight at once, below the server's
bound per peer. Prints "open N" when COUNT connections are through, then
holds them until a line (or the end) on standard input, closes them all
and prints "closed".
"""
import selectors
import socket
import ssl
import sys
import time

host, port, src, count, proto, ca, cert, key = sys.argv[1:9]
path = sys.argv[9] if len(sys.argv) > 9 else "/api/v1/dev/sdx/info"
port, count = int(port), int(count)
IN_FLIGHT = 56

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(ca)
ctx.load_cert_chain(cert, key)
ctx.set_alpn_protocols([proto])
ctx.check_hostname = False

H2_START = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
H1_GET = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

sel = selectors.DefaultSelector()
done = []
pending = 0
started = 0
failed = 0


def start_one():
    global started, pending
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((src, 0))
    s.setblocking(False)
    s.connect_ex((host, port))
    t = ctx.wrap_socket(s, server_hostname="localhost", do_handshake_on_connect=False)
    sel.register(t, selectors.EVENT_WRITE, "hs")
    started += 1
    pending += 1


t0 = time.time()
while len(done) < count:
    while pending < IN_FLIGHT and started < count + failed:
        start_one()
    for k, ev in sel.select(timeout=5):
        t = k.fileobj
        try:
            if k.data == "hs":
                t.do_handshake()
                t.sendall(H2_START if proto == "h2" else H1_GET)
                sel.modify(t, selectors.EVENT_READ, "read")
            else:
                # The server's first answer (its SETTINGS, or the response):
                # the connection is in use as a client's would be.
                t.recv(65536)
                sel.unregister(t)
                pending -= 1
                done.append(t)
        except ssl.SSLWantReadError:
            sel.modify(t, selectors.EVENT_READ, k.data)
        except ssl.SSLWantWriteError:
            sel.modify(t, selectors.EVENT_WRITE, k.data)
        except (OSError, ssl.SSLError):
            sel.unregister(t)
            t.close()
            pending -= 1
            failed += 1
            if failed > count:
                sys.exit("client.py: too many failed connections")
print(f"open {len(done)} in {time.time() - t0:.1f} s ({failed} retried)", flush=True)
sys.stdin.readline()
for t in done:
    t.close()
print("closed", flush=True)
