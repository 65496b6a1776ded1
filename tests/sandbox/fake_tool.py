#!/usr/bin/python3 -I
"""Takes the place of awg_corvane in the harness's own tests.

"web --addr HOST:PORT" serves every request with a JSON echo of it and the
network namespace it runs in; anything else prints its arguments, reads
standard input and exits with the status named by FAKE_STATUS.
"""

import http.server
import json
import os
import sys


class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = json.dumps({
            "method": self.command,
            "path": self.path,
            "body": self.rfile.read(n).decode(),
            "authorization": self.headers.get("Authorization"),
            "netns": os.stat("/proc/self/ns/net").st_ino,
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    if args[:2] == ["web", "--addr"]:
        host, port = args[2].rsplit(":", 1)
        print("INFO: listening on %s" % args[2], flush=True)
        http.server.ThreadingHTTPServer((host, int(port)), Echo).serve_forever()
    print(json.dumps({"args": args, "stdin": sys.stdin.read(), "cwd": os.getcwd(),
                      "dir": os.environ.get("AWG_CORVANE_DIR")}))
    sys.exit(int(os.environ.get("FAKE_STATUS", "0")))


main()
