"""Threaded HTTP server on 127.0.0.1, run as its own process by the benchmarks
(as the Jupyter server is its own process): POST is counted and answered after
`delay` seconds; GET /count returns the number of POSTs so far.

    python bench/_loopback_server.py DELAY   (prints the port, then serves until stdin closes)
"""

import http.server
import sys
import threading
import time


def main() -> None:
    delay = float(sys.argv[1])
    count = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self) -> None:
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with lock:
                count[0] += 1
            if delay:
                time.sleep(delay)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self) -> None:
            with lock:
                body = str(count[0]).encode("ascii")
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args) -> None:
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
    print(httpd.server_address[1], flush=True)
    sys.stdin.read()  # serve until the parent closes our stdin (or dies)
    httpd.shutdown()


if __name__ == "__main__":
    main()
