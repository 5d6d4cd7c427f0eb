"""HTTP servers on loopback addresses for the status callback's tests: one that
records the requests it gets, and one that answers one byte at a time."""

import http.server
import json
import socket
import threading
import time


class Loopback:
    """Threaded HTTP server on a loopback address (127.0.0.1 unless given) that
    records every request."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.requests = []
        self.status = 200
        self.answer_headers = {}
        self.delay = 0.0
        self.raw_answer = None  # bytes: sent as the whole answer, as they are
        self.hold = None  # threading.Event: requests wait for it before answering
        self.arrived = threading.Semaphore(0)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                owner.requests.append(
                    {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body}
                )
                owner.arrived.release()
                if owner.hold is not None:
                    owner.hold.wait(10)
                time.sleep(owner.delay)
                if owner.raw_answer is not None:
                    self.wfile.write(owner.raw_answer)
                    self.close_connection = True
                    return
                self.send_response(owner.status)
                for name, value in owner.answer_headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_PUT = do_POST

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            daemon_threads = True

        self.server = Server((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path="/api/callback", host=None):
        host = host or (f"[{self.host}]" if ":" in self.host else self.host)
        return f"http://{host}:{self.port}{path}"

    def wait_for(self, n, timeout=10):
        for _ in range(n):
            assert self.arrived.acquire(timeout=timeout), "request did not arrive"

    def bodies(self):
        return [json.loads(r["body"]) for r in self.requests]

    def close(self):
        if self.hold is not None:
            self.hold.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class Dribbler:
    """A server on 127.0.0.1 that reads a request, sends `head` at once and
    then the rest of its answer one byte every `interval` seconds, with a
    header line that never ends."""

    def __init__(self, interval=0.1, head=b""):
        self.interval = interval
        self.head = head
        self.stopped = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = threading.Semaphore(0)
        self.thread = threading.Thread(target=self._serve, name="Dribbler", daemon=True)
        self.thread.start()

    def url(self, path="/api/callback"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        self.listener.settimeout(0.05)
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._answer, args=(conn,), name="Dribbler", daemon=True).start()

    def _answer(self, conn):
        answer = (b"" if self.head else b"HTTP/1.1 200 OK\r\n") + b"X-Slow: " + b"a" * 1000
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(self.head)
                self.accepted.release()
                for i in range(len(answer)):
                    if self.stopped.wait(self.interval):
                        return
                    conn.sendall(answer[i:i + 1])
            except OSError:
                return  # the client hung up

    def close(self):
        self.stopped.set()
        self.thread.join(5)
        self.listener.close()
