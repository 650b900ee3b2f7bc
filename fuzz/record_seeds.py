#!/usr/bin/env python3
"""Records what a real headless Chromium sends over CDP, as fuzz seeds.

Serves a small page on the loopback interface that makes fetch and XHR requests (GET and
POST, a redirect chain, a body too large to inline), attaches to it the way the client does
(flat sessions, Network and Page enabled) and writes the messages exactly as Chromium sent
them (compact JSON, one message per file) for the request-event reader, and the raw frame
bytes for the frame reader. Only for re-recording the seeds; the build does not run it.

    fuzz/record_seeds.py [--chromium /usr/bin/chromium] [--out fuzz/corpus]
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

PAGE = b"""<!doctype html><title>seed page</title><body>seed
<script>
(async () => {
  await fetch('/api/items?q=caf%C3%A9&n=1', {headers: {'X-Seed': 'a "quoted" value'}});
  await fetch('/api/post', {method: 'POST', headers: {'Content-Type': 'application/json'},
                            body: JSON.stringify({a: 1, text: 'line\\nbreak \\u00e9 \\ud83d\\ude00'})});
  await fetch('/redirect/1');
  await fetch('/api/large', {method: 'POST', body: 'x'.repeat(3000)});
  const form = new FormData(); form.append('k', 'v'); form.append('f', new Blob(['abc']), 'f.txt');
  await fetch('/api/form', {method: 'POST', body: form});
  await new Promise(done => {
    const x = new XMLHttpRequest();
    x.open('POST', '/api/xhr?x=1'); x.setRequestHeader('Content-Type', 'text/plain');
    x.onloadend = done; x.send('xhr body');
  });
  await new Promise(done => {
    const x = new XMLHttpRequest(); x.open('GET', '/redirect/2'); x.onloadend = done; x.send();
  });
  document.title = 'done';
})();
</script></body>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body=b"{}", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/":
            self.answer(200, PAGE, [("Content-Type", "text/html")])
        elif self.path.startswith("/redirect/"):
            n = int(self.path.rsplit("/", 1)[1])
            target = "/redirect/%d" % (n - 1) if n > 1 else "/api/final"
            self.answer(302, b"", [("Location", target)])
        else:
            self.answer(200, b'{"ok":true}', [("Content-Type", "application/json")])

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(200, b'{"ok":true}', [("Content-Type", "application/json")])


class Socket:
    """A bare WebSocket client: masked text frames out, raw server bytes kept."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        assert b" 101 " in head and accept.encode() in head, head
        self.raw = bytearray(self.buf)  # every byte the server sent after its answer
        self.next_id = 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        return self.next_id

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.raw += chunk
        self.buf += chunk

    def receive(self):
        while True:
            while len(self.buf) < 2:
                self._fill()
            n = self.buf[1] & 0x7F
            head = 2
            if n == 126:
                head = 4
            elif n == 127:
                head = 10
            while len(self.buf) < head:
                self._fill()
            if head == 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
            elif head == 10:
                n = struct.unpack(">Q", self.buf[2:10])[0]
            while len(self.buf) < head + n:
                self._fill()
            opcode = self.buf[0] & 0x0F
            payload, self.buf = self.buf[head:head + n], self.buf[head + n:]
            if opcode == 1:
                return payload.decode()

    def until(self, pred, seconds, keep):
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                text = self.receive()
            except (socket.timeout, EOFError):
                break
            keep.append(text)
            if pred(json.loads(text)):
                return json.loads(text)
        return None


def compact(line):
    """A line of a cdp_fuzzer seed in the form Chromium sends: JSON without spaces."""
    try:
        return json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False)
    except ValueError:
        return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "corpus"))
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    site = "http://127.0.0.1:%d/" % server.server_address[1]

    profile = tempfile.mkdtemp(prefix="mervik-seeds-")
    cmd = [args.chromium, "--headless", "--disable-gpu", "--no-first-run",
           "--no-default-browser-check", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
           "--remote-debugging-port=0", "about:blank"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    browser = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    messages = []
    try:
        active = os.path.join(profile, "DevToolsActivePort")
        for _ in range(200):
            if os.path.exists(active) and len(open(active).read().split("\n")) >= 2:
                break
            time.sleep(0.05)
        port, path = open(active).read().split("\n")[:2]
        ws = Socket(int(port), path)
        is_reply = lambda i: (lambda m: m.get("id") == i)
        ws.until(is_reply(ws.send("Target.setDiscoverTargets", {"discover": True})), 10, messages)
        reply = ws.until(is_reply(ws.send("Target.createTarget", {"url": "about:blank"})), 10,
                         messages)
        target = reply["result"]["targetId"]
        reply = ws.until(is_reply(ws.send("Target.attachToTarget",
                                          {"targetId": target, "flatten": True})), 10, messages)
        session = reply["result"]["sessionId"]
        for method in ("Network.enable", "Page.enable", "Runtime.enable"):
            ws.until(is_reply(ws.send(method, {}, session)), 10, messages)
        ws.send("Page.navigate", {"url": site}, session)
        done = lambda m: (m.get("method") == "Page.loadEventFired")
        ws.until(done, 20, messages)
        ws.until(lambda m: False, 3, messages)  # the page's requests
        ws.until(is_reply(ws.send("Runtime.evaluate", {"expression": "document.title",
                                                       "returnByValue": True}, session)),
                 10, messages)
        ws.until(is_reply(ws.send("Network.getCookies", {}, session)), 10, messages)
        ws.send("Browser.close")
        ws.until(lambda m: False, 2, messages)
        raw = bytes(ws.raw)
    finally:
        if browser.poll() is None:
            browser.send_signal(signal.SIGTERM)
            try:
                browser.wait(10)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    def write(kind, name, data):
        d = os.path.join(args.out, kind)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)

    # The request-event reader: every requestWillBeSent, and one of each other message kind.
    seen = set()
    for i, text in enumerate(messages):
        m = json.loads(text)
        kind = m.get("method") or ("reply-error" if "error" in m else "reply")
        if kind == "Network.requestWillBeSent":
            url = m["params"]["request"]["url"]
            redirect = "-redirect" if "redirectResponse" in m["params"] else ""
            write("request_event", "chromium-rwbs-%02d%s" % (i, redirect), text.encode())
        elif kind not in seen:
            seen.add(kind)
            write("request_event", "chromium-" + kind.replace(".", "-"), text.encode())
    # The client as a whole (cdp_fuzzer): the attach sequence of the attach_one_page seed,
    # then the page's requests as Chromium sent them, moved onto that seed's page and session.
    seed = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "cdp", "attach_one_page")
    head = open(seed, "rb").read().decode()
    lines = [compact(line) for line in head.split("\n")[:10]]
    lines[1] = "wwpwu"
    for text in messages:
        # (The large body stays out: it makes the seed larger than a fuzz input may be.)
        if text.startswith('{"method":"Network.requestWillBeSent"') and "/api/large" not in text:
            lines.append(text.replace(session, "S1").replace(target, "T1"))
    write("cdp", "chromium-requests", ("\n".join(lines) + "\n").encode())
    # The frame reader: the raw stream as the browser framed it, read in several ways.
    for first in (0, 13, 96):
        write("websocket_frame", "chromium-stream-%d" % first,
              bytes([first, 255]) + raw[:20000])
    print("%d messages, %d raw bytes" % (len(messages), len(raw)))


if __name__ == "__main__":
    main()
