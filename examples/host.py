#!/usr/bin/env python3
"""A minimal host for rivo's console, in Python 3's standard library only.

It starts console, reads the ready event, takes the input lease and keeps it
alive, clicks in the middle of the served monitor, types a line, takes one
frame and writes it as a PNG picture.  docs/protocol.md describes every
request and the video stream.

    python3 examples/host.py [--console PATH] [--text TEXT] OUT.png

console is taken from --console, from RIVO_CONSOLE, from build/console of
this source tree or from /usr/libexec/rivo/console.  It refuses the
superuser, so when this script runs as root it starts console as the user
nobody, from a copy in a fresh folder of /tmp that nobody can read.
"""
import argparse
import json
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PLACES = [os.path.join(HERE, "..", "build", "console"), "/usr/libexec/rivo/console"]


class Console:
    """console as a child process: requests in, answers out, frames on a pipe."""

    def __init__(self, path):
        self.stage = None
        drop = {}
        if os.geteuid() == 0:
            self.stage = tempfile.mkdtemp(prefix="rivo-host-py-")
            os.chmod(self.stage, 0o755)
            path = shutil.copy(path, os.path.join(self.stage, "console"))
            os.chmod(path, 0o755)
            nobody = pwd.getpwnam("nobody")
            drop = dict(user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
        # The video pipe keeps its number in the child; RIVO_VIDEO_FD names it.
        self.video, video_w = os.pipe()
        env = dict(os.environ, RIVO_VIDEO_FD=str(video_w))
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     pass_fds=(video_w,), env=env, **drop)
        os.close(video_w)
        self.lock = threading.Lock()
        self.count = 0

    def send(self, request):
        with self.lock:
            self.proc.stdin.write(json.dumps(request, separators=(",", ":")).encode() + b"\n")
            self.proc.stdin.flush()

    def ask(self, action, **members):
        """Sends one request with an identifier and returns its ok."""
        self.count += 1
        rid = "py-%d" % self.count
        self.send(dict(action=action, requestId=rid, **members))
        answer = json.loads(self.proc.stdout.readline())
        assert answer["requestId"] == rid, answer
        return answer["ok"]

    def keep_alive(self, stop):
        # Unanswered renewals every 500 ms: the lease lasts 1800 ms.
        while not stop.wait(0.5):
            self.send({"action": "alive"})

    def read_video(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = os.read(self.video, n - len(data))
            if not chunk:
                raise EOFError("the video stream ended")
            data += chunk
        return bytes(data)

    def frame(self):
        length, width, height = struct.unpack("<III", self.read_video(12))
        assert length == width * height * 4
        return width, height, self.read_video(length)

    def close(self):
        self.proc.stdin.close()  # console lets go of everything and exits 0
        status = self.proc.wait(10)
        self.proc.stdout.close()
        os.close(self.video)
        if self.stage:
            shutil.rmtree(self.stage)
        return status


def png(path, width, height, rgba):
    """An 8-bit RGBA PNG: signature, IHDR, one IDAT, IEND."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    row = width * 4
    raw = b"".join(b"\0" + rgba[y * row:(y + 1) * row] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 1)))
        f.write(chunk(b"IEND", b""))


def main():
    p = argparse.ArgumentParser(description="Drive rivo's console once.")
    p.add_argument("out", metavar="OUT.png")
    p.add_argument("--console", default=os.environ.get("RIVO_CONSOLE"))
    p.add_argument("--text", default="hello from Python\n")
    a = p.parse_args()
    path = a.console or next((c for c in PLACES if os.access(c, os.X_OK)), None)
    if not path:
        sys.exit("host.py: no console found; build it or name it with --console")

    c = Console(path)
    line = c.proc.stdout.readline()
    if not line:  # start-up failed: only the status tells why
        sys.exit("host.py: console ended with status %d before its ready event" % c.close())
    ready = json.loads(line)
    print("monitor %dx%d; monitors: %s" % (ready["width"], ready["height"],
          ", ".join(m["id"] for m in ready["monitors"])))

    ok = c.ask("enable")
    stop = threading.Event()
    alive = threading.Thread(target=c.keep_alive, args=(stop,))
    alive.start()
    try:
        ok &= c.ask("mouse-move", x=0.5, y=0.5)
        ok &= c.ask("mouse-down", x=0.5, y=0.5, button=0)
        ok &= c.ask("mouse-up", x=0.5, y=0.5, button=0)
        ok &= c.ask("text", text=a.text)
        ok &= c.ask("capture-start")
        width, height, rgba = c.frame()
        ok &= c.ask("disable")
    finally:
        stop.set()
        alive.join()
    png(a.out, width, height, rgba)
    print("wrote %s: %dx%d" % (a.out, width, height))
    status = c.close()
    if not ok or status:
        sys.exit("host.py: a request was refused or console ended with status %d" % status)


if __name__ == "__main__":
    main()
