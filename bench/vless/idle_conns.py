"""Idle TCP connections for the VLESS throughput harness.

  idle_conns.py listen ADDR PORT   accepts and holds every connection; prints
                                   "listening" once bound
  idle_conns.py connect ADDR PORT N
                                   opens N connections, each confirmed by one
                                   byte the server side echoes back through
                                   the relay; prints "open N" and holds them
                                   until killed

Both ends only hold their sockets: nothing else crosses them while idle.
"""
import selectors
import socket
import sys
import time


def listen(addr, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(4096)
    print("listening", flush=True)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)
    held = []
    while True:
        for key, _ in sel.select():
            if key.fileobj is srv:
                conn, _ = srv.accept()
                held.append(conn)
                sel.register(conn, selectors.EVENT_READ)
            else:
                data = key.fileobj.recv(64)
                if data:
                    key.fileobj.sendall(data)
                else:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()


def connect(addr, port, n):
    held = []
    for _ in range(n):
        s = socket.create_connection((addr, port), timeout=10)
        # The handshake with the TUN completes locally; the echoed byte
        # shows the relay to the server is up too.
        s.sendall(b"x")
        if s.recv(1) != b"x":
            sys.exit("idle_conns: connection %d got no echo" % len(held))
        held.append(s)
    print("open", len(held), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "listen":
        listen(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "connect":
        connect(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("usage: idle_conns.py listen ADDR PORT | connect ADDR PORT N")
