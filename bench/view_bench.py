#!/usr/bin/python3
"""What host view shows of a screen in motion, with its page in headless
chromium on the same machine, on a private 2560x1440 Xvfb (console's frames
are 1920x1080), once with video where the page decodes it and once with
tiles only (the page's address with #tiles), side by side in one run:

- build/tools/motion scrolls text and moves shapes over the whole screen at
  30 frames a second for a while, each frame numbered in squares at the top
  left and logged with the time the server drew it; the page reads the
  number back from its own canvas after every frame it draws: distinct
  frames shown a second, and latency from the server's drawing to the
  page's, median and 95th percentile;
- bytes a second sent to the page; rivo-host's CPU a second and console's
  CPU a frame, from /proc;
- the picture of a few frames as the page first showed them, against
  console's own frame of the same number (motion --frame N held, host
  snapshot): PSNR over RGB;
- 1.5 s after the motion stops, the page's picture against console's frame:
  mean absolute difference per channel;
- then the screen unchanging for 3 s: frames and bytes sent, rivo-host's CPU;
- the page's own counts: frames drawn with video, key frames, video pictures
  lost and decoders that failed.

    bench/view_bench.py [BUILD] [--seconds S] [--keep DIR] [--tls]

(default build, 8 s of motion; --keep writes the page's pictures and
console's frames compared to DIR, as PNG; --tls runs the same motion again
with the page over HTTPS and WSS, a host of its own with --tls, rows beside
plain HTTP's, the browser trusting that host's certificate alone)
"""
import hashlib
import base64
import ctypes
import os
import re
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

args = [a for a in sys.argv[1:]]
SECONDS = 8.0
KEEP = None
TLS = "--tls" in args
if TLS:
    args.remove("--tls")
if "--keep" in args:
    i = args.index("--keep")
    KEEP = args[i + 1]
    del args[i:i + 2]
if "--seconds" in args:
    i = args.index("--seconds")
    SECONDS = float(args[i + 1])
    del args[i:i + 2]
build = args[0] if args else "build"
HOST = os.path.join(build, "host")
MOTION = os.path.join(build, "tools", "motion")
W, H = 2560, 1440
tick = os.sysconf("SC_CLK_TCK")
WARM = 2.0  # seconds of motion before measuring

# Read after every frame drawn: the frame number in the squares at the top
# left (16 squares of 24 screen pixels, 18 in the 1920-wide frame), kept
# with the time when it changes; a grab asked for keeps the first picture
# of a new number.
HOOK = """
window.shown = []; window.grabs = {}; window.grabNext = false;
let last = -1, videos = stats.video;
stats.after = () => {
    const mode = stats.video !== videos ? 'video' : 'tiles';
    videos = stats.video;
    const c = document.getElementById('screen'), g = c.getContext('2d');
    const s = c.width / 2560 * 24;
    const row = g.getImageData(0, Math.floor(s / 2), Math.ceil(16 * s), 1).data;
    let n = 0;
    for (let b = 0; b < 16; b++) {
        const i = Math.floor(b * s + s / 2) * 4;
        if (row[i] + row[i + 1] + row[i + 2] > 384) n |= 1 << b;
    }
    if (n === last) return;
    last = n;
    shown.push([n, performance.timeOrigin + performance.now(), stats.split[0], stats.split[1], mode]);
    if (grabNext) { grabs[n] = g.getImageData(0, 0, c.width, c.height); grabNext = false; }
};
"""

# Compares a picture of the page (a grab, or the canvas now) with a PNG:
# PSNR over RGB and the mean absolute difference per channel.
COMPARE = """
const [b64, key, done] = arguments;
const mine = key === null ? (() => { const c = document.getElementById('screen');
    return c.getContext('2d').getImageData(0, 0, c.width, c.height); })() : grabs[key];
const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
createImageBitmap(new Blob([bytes], {type: 'image/png'})).then((img) => {
    const o = new OffscreenCanvas(img.width, img.height), g = o.getContext('2d');
    g.drawImage(img, 0, 0);
    const ref = g.getImageData(0, 0, img.width, img.height).data, px = mine.data;
    if (img.width !== mine.width || img.height !== mine.height) { done([0, 255]); return; }
    let se = 0, ad = 0, sy = 0;
    const luma = (p, i) => 0.299 * p[i] + 0.587 * p[i + 1] + 0.114 * p[i + 2];
    for (let i = 0; i < px.length; i += 4) {
        for (let k = 0; k < 3; k++) { const d = px[i + k] - ref[i + k]; se += d * d; ad += Math.abs(d); }
        const y = luma(px, i) - luma(ref, i);
        sy += y * y;
    }
    const n = px.length / 4 * 3;
    const db = (e, m) => e ? 10 * Math.log10(255 * 255 * m / e) : 99;
    done([db(se, n), ad / n, db(sy, n / 3)]);
});
"""


KEEP_PAGE = """
const c = document.getElementById('screen'), key = arguments[0];
const o = document.createElement('canvas');
o.width = c.width; o.height = c.height;
o.getContext('2d').putImageData(key === null ? c.getContext('2d').getImageData(0, 0, c.width, c.height) : grabs[key], 0, 0);
return o.toDataURL('image/png');
"""


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / tick


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def wait_for(cond, timeout, step=0.02):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        got = cond()
        if got:
            return got
        time.sleep(step)
    raise AssertionError("view_bench: timed out")


class Bench:
    def __init__(self, tmp, env, host, driver, url):
        self.tmp, self.env, self.host, self.d, self.url = tmp, env, host, driver, url
        self.console = children(host.pid)[0]

    def snapshot(self):
        png = os.path.join(self.tmp, "snapshot.png")
        subprocess.run([HOST, "snapshot", png], env=self.env, check=True, stdout=subprocess.DEVNULL)
        with open(png, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def compare(self, key, name=None):
        ref = self.snapshot()
        if KEEP and name:
            os.makedirs(KEEP, exist_ok=True)
            with open(os.path.join(KEEP, name + "-console.png"), "wb") as f:
                f.write(base64.b64decode(ref))
            page = self.d.execute_script(KEEP_PAGE, key)
            with open(os.path.join(KEEP, name + "-page.png"), "wb") as f:
                f.write(base64.b64decode(page.split(",", 1)[1]))
        return self.d.execute_async_script(COMPARE, ref, key)

    def counters(self):
        frames, nbytes = self.d.execute_script("return [stats.frames, stats.bytes]")
        return frames, nbytes, cpu_ms(self.host.pid), cpu_ms(self.console), time.monotonic()

    def run(self, name, address):
        d = self.d
        d.get("about:blank")
        d.get(address)
        wait_for(lambda: d.execute_script("return stats.frames > 0 && decodes !== null"), 20)
        d.execute_script(HOOK)
        log = os.path.join(self.tmp, "motion-%s.log" % name)
        motion = subprocess.Popen([MOTION, "--fps", "30", "--seconds", str(WARM + SECONDS), "--log", log],
                                  env=self.env, preexec_fn=dies_with_us)
        try:
            time.sleep(WARM)
            d.execute_script("shown.length = 0")
            c0 = self.counters()
            keys = []
            for i in range(3):
                time.sleep(SECONDS / 4)
                d.execute_script("grabNext = true")
                keys.append(wait_for(lambda: d.execute_script(
                    "return grabNext ? null : Object.keys(grabs).map(Number)"), 30))
            wait_for(lambda: len(open(log).read().splitlines()) > 0 and
                     time.time() * 1000 - float(open(log).read().splitlines()[-1].split()[1]) > 300, 30)
            c1 = self.counters()
            shown = d.execute_script("return shown")
            drawn_at = {}
            for line in open(log).read().splitlines():
                n, t = line.split()
                drawn_at[int(n)] = float(t)
            stopped = max(drawn_at.values())
            # the last frame drawn on the page as it showed during motion
            lat = [s[1] - drawn_at[s[0]] for s in shown if s[0] in drawn_at and s[1] <= stopped + 1000]
            modes = [s[4] for s in shown if s[1] <= stopped]
            during = c1[4] - c0[4]
            row = {
                "mode": max(set(modes), key=modes.count) if modes else "-",
                "fps": len({s[0] for s in shown if s[1] <= stopped}) / during,
                "split": (statistics.median(s[2] for s in shown), statistics.median(s[3] for s in shown)),
                "bytes": (c1[1] - c0[1]) / during,
                "median": statistics.median(lat) if lat else float("nan"),
                "p95": sorted(lat)[int(len(lat) * 0.95)] if lat else float("nan"),
                "host": (c1[2] - c0[2]) / during / 1000,
                "console": (c1[3] - c0[3]) / max(1, c1[0] - c0[0]),
            }
            # 1.5 s after the motion stopped: the page's picture against console's
            time.sleep(max(0, stopped / 1000 + 1.5 - time.time()))
            row["still"] = self.compare(None, name + "-still")[1]
            # unchanging for 3 s
            u0 = self.counters()
            time.sleep(3)
            u1 = self.counters()
            row["idle"] = (u1[0] - u0[0], u1[1] - u0[1], (u1[2] - u0[2]) / (u1[4] - u0[4]))
            row["video"] = d.execute_script("return [stats.video, stats.keys, stats.lost, stats.errors]")
        finally:
            motion.terminate()
            motion.wait()
        # each grabbed frame against console's frame of the same number
        psnr = []
        for n in sorted({k for ks in keys for k in ks}):
            ref = subprocess.Popen([MOTION, "--frame", str(n)], env=self.env, stdout=subprocess.PIPE, text=True,
                                   preexec_fn=dies_with_us)
            try:
                ref.stdout.readline()
                time.sleep(0.2)
                psnr.append(self.compare(n, "%s-frame-%d" % (name, n)))
            finally:
                ref.terminate()
                ref.wait()
        row["psnr"] = min(p[0] for p in psnr) if psnr else float("nan")
        row["psnr_mean"] = statistics.mean(p[0] for p in psnr) if psnr else float("nan")
        row["psnr_y"] = min(p[2] for p in psnr) if psnr else float("nan")
        return row


LIBC = ctypes.CDLL(None, use_errno=True)


def dies_with_us():
    """Run in each child before exec: the kernel sends it SIGTERM when this
    script ends, however it ends, so that no Xvfb, motion or host is left
    spinning after a killed run."""
    LIBC.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def spki_hash(port):
    """What chromium's --ignore-certificate-errors-spki-list takes for the
    certificate served on the port: base64 of its public key's SHA-256."""
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s, c.wrap_socket(s) as t:
        der = t.getpeercert(binary_form=True)
    pub = subprocess.run(["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"], input=der,
                         capture_output=True, check=True).stdout
    key = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub, capture_output=True,
                         check=True).stdout
    return base64.b64encode(hashlib.sha256(key).digest()).decode()


def handshake_cost(pid, port, n=300):
    """rivo-host's CPU ms per TLS connection: n full handshakes (TLS 1.3, no
    resumption), each with a request that has neither token nor cookie, as
    a stranger's; its CPU from /proc before and after."""
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    c0 = cpu_ms(pid)
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s, c.wrap_socket(s) as t:
            t.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            while t.recv(65536):
                pass
    return (cpu_ms(pid) - c0) / n


def chromium(tmp, name, extra):
    o = Options()
    o.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--disable-gpu", "--window-size=1400,900", "--no-first-run",
              "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(tmp, "profile-" + name)] + extra:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    d.set_script_timeout(60)
    return d


def main():
    # SIGTERM unwinds through the finally blocks that stop chromium too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tmp = tempfile.mkdtemp(prefix="rivo-view-bench-")
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
                             "%dx%dx24" % (W, H)], pass_fds=[w], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=dies_with_us)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        got = os.read(r, 16)
        if not got:
            raise SystemExit("view_bench: Xvfb did not start")
        number += got
    os.close(r)
    display = ":" + number.decode().strip()
    # the certificate of the host with --tls kept here, not in the user's folder
    env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=os.path.join(tmp, "config"))
    host = d = None
    try:
        subprocess.run(["xsetroot", "-solid", "#204080"], env=env, check=True)
        rows = []
        # plain HTTP, then with --tls the same over TLS: a host and a browser each
        for suffix, flags in [("", [])] + ([(" TLS", ["--tls"])] if TLS else []):
            host = subprocess.Popen([HOST, "view"] + flags, env=env, stdout=subprocess.PIPE, text=True,
                                    preexec_fn=dies_with_us)
            url = re.search(r"https?://\S+", host.stdout.readline()).group(0)
            extra = []
            if flags:
                host.stdout.readline()  # the fingerprint
                port = int(re.search(r":(\d+)/", url).group(1))
                extra = ["--ignore-certificate-errors-spki-list=" + spki_hash(port)]
            d = chromium(tmp, "tls" if flags else "plain", extra)
            bench = Bench(tmp, env, host, d, url)
            name = suffix.strip().lower()
            rows += [("video" + suffix, bench.run("video" + name, url)),
                     ("tiles only" + suffix, bench.run("tiles" + name, url + "#tiles"))]
            d.quit()
            d = None
            if flags:
                cost = handshake_cost(host.pid, port)
            host.terminate()
            host.wait()

        print("host view at %dx%d (frames 1920x1080), page in headless chromium, motion at 30 a second "
              "over the whole screen, %.0f s measured\n" % (W, H, SECONDS))
        cols = [("path", "%-15s", None), ("mode", "%-6s", "mode"), ("frames/s", "%9.1f", "fps"),
                ("MB/s", "%7.2f", "bytes"), ("latency median", "%15.1f", "median"), ("p95", "%7.1f", "p95"),
                ("host CPU s/s", "%13.3f", "host"), ("console ms/frame", "%17.1f", "console"),
                ("PSNR RGB min", "%13.1f", "psnr"), ("mean", "%6.1f", "psnr_mean"), ("Y min", "%6.1f", "psnr_y"),
                ("still MAD", "%10.2f", "still")]
        print(" ".join(("%" + f.split("%")[1].lstrip("-").split(".")[0].rstrip("sfd") + "s") % c
                       if not f.startswith("%-") else ("%-" + f[2:].split(".")[0].rstrip("sfd") + "s") % c
                       for c, f, _ in cols))
        for name, row in rows:
            vals = []
            for c, f, k in cols:
                v = name if k is None else row[k]
                vals.append(f % (v / 1e6 if k == "bytes" else v))
            print(" ".join(vals))
        print("\nunchanging screen, 3 s after the motion stopped:")
        for name, row in rows:
            f, b, c = row["idle"]
            print("  %-15s frames %d, bytes %d, host CPU %.1f ms a second" % (name, f, b, c))
        print("\nframes drawn with video, key frames, video pictures lost, decoder failures:")
        for name, row in rows:
            print("  %-15s %s" % (name, ", ".join(str(v) for v in row["video"])))
        print("\nof the latency, median ms in the host (frame in to frame out) and in the page (message in to "
              "drawn):")
        for name, row in rows:
            print("  %-15s %.1f, %.1f" % ((name,) + row["split"]))
        if TLS:
            print("\nrivo-host's CPU per TLS connection (a full TLS 1.3 handshake and a refused request): "
                  "%.2f ms" % cost)
        print("\ntargets: frames/s >= 24, MB/s <= 1.5, latency median <= 80 ms and p95 <= 150 ms, host CPU "
              "<= 1.0 s/s, PSNR >= 30 dB, still MAD <= 0.5, unchanging: no frames, host CPU < 5 ms/s")
        return 0
    finally:
        if d:
            d.quit()
        if host and host.poll() is None:
            host.terminate()
            host.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
