"""A threaded HTTP server on 127.0.0.1 that records the requests it gets."""

import http.server
import json
import threading
import time


class Loopback:
    """Threaded HTTP server on 127.0.0.1 that records every request."""

    def __init__(self):
        self.requests = []
        self.status = 200
        self.delay = 0.0
        self.hold = None  # threading.Event: requests wait for it before answering
        self.arrived = threading.Semaphore(0)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                owner.requests.append({"path": self.path, "headers": dict(self.headers.items()), "body": body})
                owner.arrived.release()
                if owner.hold is not None:
                    owner.hold.wait(10)
                time.sleep(owner.delay)
                self.send_response(owner.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path="/api/callback"):
        return f"http://127.0.0.1:{self.port}{path}"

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
