#!/usr/bin/env python3
"""Starts central-server stand-ins for test programs that cannot start the
POSIX program themselves (the Windows test executables under Wine).

    stand_in_relay.py STAND_IN_PROGRAM

Listens on a free port of 127.0.0.1 and prints "ready ADDRESS". Each
connection first sends one line, a JSON array of the stand-in's arguments;
the relay starts the stand-in with them (its standard input and output on
pipes), answers "started PID", and passes on every line the stand-in
writes. A "stop" line, or the end of the connection, closes the stand-in's
input (which ends it); the relay then answers "exit STATUS" (128+N when
killed by signal N) and closes the connection. Loopback only; it ends with
its own standard input.
"""
import json
import socket
import socketserver
import subprocess
import sys
import threading


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        if not line:
            return
        args = json.loads(line)
        if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            self.wfile.write(b"error: arguments must be a JSON array of strings\n")
            return
        child = subprocess.Popen([self.server.program] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lock = threading.Lock()

        def send(data):
            with lock:
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    pass

        send(b"started %d\n" % child.pid)

        def pump():
            for out in child.stdout:
                send(out)

        pumping = threading.Thread(target=pump)
        pumping.start()
        while True:
            request = self.rfile.readline()
            if not request or request.strip() == b"stop":
                break
        child.stdin.close()
        status = child.wait()
        pumping.join()
        send(b"exit %d\n" % (status if status >= 0 else 128 - status))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.program = sys.argv[1]
    host, port = server.server_address
    print("ready %s:%d" % (host, port), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the script that started the relay closes its input
    server.shutdown()


if __name__ == "__main__":
    main()
