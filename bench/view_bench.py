#!/usr/bin/python3
"""What host view costs, with its page in headless chromium on the same
machine, on a private 2560x1440 Xvfb (console's frames are 1920x1080):

- frames and bytes a frame for an unchanging screen, a typing-sized change (one
  character typed into xterm) and the whole screen repainted (a detailed
  pattern, alternating; a change that large goes out quick and is sent
  again sharp once the screen holds still, two frames), beside the raw
  RGBA frame console hands over;
- rivo-host's CPU time per drawn frame, from /proc;
- latency from a change on the screen to the page having drawn it, beside
  console's own frame spacing at the same pacing (a credit as soon as the
  last frame is in: host record at 1000 credits a second), as a ratio.

    bench/view_bench.py [BUILD]      (default build)
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

build = sys.argv[1] if len(sys.argv) > 1 else "build"
HOST = os.path.join(build, "host")
W, H = 2560, 1440
tick = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / tick


def wait_for(cond, timeout, step=0.02):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        got = cond()
        if got:
            return got
        time.sleep(step)
    raise SystemExit("view_bench: timed out")


def main():
    tmp = tempfile.mkdtemp(prefix="rivo-view-bench-")
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
                             "%dx%dx24" % (W, H)], pass_fds=[w], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.read(r, 16).decode().strip()
    os.close(r)
    env = dict(os.environ, DISPLAY=display)
    procs = []
    d = None
    try:
        subprocess.run(["xsetroot", "-solid", "#204080"], env=env, check=True)
        spacing = console_spacing(env)
        # a terminal to type into: its echo is the typing-sized change
        window = subprocess.Popen(["xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c", "cat >/dev/null"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(window)
        time.sleep(1.0)
        host = subprocess.Popen([HOST, "view"], env=env, stdout=subprocess.PIPE, text=True)
        procs.append(host)
        url = re.search(r"http://\S+", host.stdout.readline()).group(0)
        o = Options()
        o.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--disable-gpu", "--window-size=1400,900", "--no-first-run",
                  "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(tmp, "profile")):
            o.add_argument(a)
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")
        d = webdriver.Chrome(service=Service("/usr/bin/chromium-driver" if os.path.exists(
            "/usr/bin/chromium-driver") else "/usr/bin/chromedriver"), options=o)
        d.get(url)
        stats = lambda: d.execute_script(
            "return [stats.frames, stats.bytes, stats.drawn.slice(-1)[0] || 0, stats.split[0], stats.split[1]];")
        wait_for(lambda: stats()[0] > 0, 20)
        time.sleep(1.0)
        rows = []

        # unchanging: console keeps sending frames on credit, the page gets none
        f0, b0 = stats()[:2]
        c0 = cpu_ms(host.pid)
        time.sleep(3.0)
        f1, b1 = stats()[:2]
        c1 = cpu_ms(host.pid)
        rows.append(("unchanging screen, 3 s", f1 - f0, b1 - b0, c1 - c0, None, None, 3.0, 1))

        # typing: one character into the terminal, through the page; the
        # pointer over it gives it the keyboard (no window manager)
        r = d.execute_script("const r = document.getElementById('screen').getBoundingClientRect();"
                             "return [r.left, r.top, r.width];")
        at = {"x": r[0] + 100 * r[2] / W, "y": r[1] + 100 * r[2] / W, "button": "left", "clickCount": 1}
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            d.execute_cdp_cmd("Input.dispatchMouseEvent", dict(at, type=kind))
        time.sleep(0.5)
        def tap(code, text):
            for kind in ("keyDown", "keyUp"):
                d.execute_cdp_cmd("Input.dispatchKeyEvent", {"type": kind, "code": code, "key": text,
                                                            "text": text if kind == "keyDown" else ""})
        rows.append(measure("typing one character", stats, host, lambda i: tap("KeyA", "a"), 20))

        # the whole screen repainted with a detailed pattern
        colours = (("#ff8000", "#204080"), ("#10c040", "#ffffff"))
        paint = lambda i: subprocess.run(["xsetroot", "-mod", "13", "7", "-fg", colours[i % 2][0], "-bg",
                                          colours[i % 2][1]], env=env, check=True)
        # the terminal off the screen: the root window is the whole screen
        window.terminate()
        window.wait()
        time.sleep(0.5)
        rows.append(measure("whole screen repainted", stats, host, paint, 10))

        raw = 1920 * 1080 * 4
        print("host view at %dx%d (frames 1920x1080), page in headless chromium\n" % (W, H))
        print("%-24s %7s %12s %11s %13s %15s %14s %15s %22s" % (
            "case", "changes", "frames", "bytes/frame", "vs raw RGBA", "host CPU/frame", "host CPU/s",
            "latency median", "of it host, page (ms)"))
        for name, frames, nbytes, cpu, lat, split, secs, n in rows:
            per = nbytes / frames if frames else 0
            print("%-24s %7s %12d %11.0f %13.4f %12.2f ms %11.1f ms %15s %22s" % (
                name, n if lat is not None else "-", frames, per, per / raw, cpu / frames if frames else 0,
                cpu / secs,
                "-" if lat is None else "%.1f ms" % lat,
                "-" if split is None else "%.1f, %.1f" % split))
        print("\nconsole's frame spacing, credit on arrival (host record): median %.1f ms" % spacing)
        for name, frames, nbytes, cpu, lat, split, secs, n in rows:
            if lat is not None:
                print("latency / frame spacing, %s: %.2f (target at most 1.5)" % (name, lat / spacing))
        if rows[0][2]:
            print("view_bench: an unchanging screen cost bytes", file=sys.stderr)
            return 1
        return 0
    finally:
        if d:
            d.quit()
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait()
        xvfb.terminate()
        xvfb.wait()


def measure(name, stats, host, change, n):
    """n changes, each waited for: bytes and frames drawn, host CPU, and the
    latency from the change to the page having drawn it."""
    lat, split = [], []
    f0, b0 = stats()[:2]
    c0 = cpu_ms(host.pid)
    start = time.monotonic()
    for i in range(n):
        before = stats()[0]
        t0 = time.time() * 1000
        change(i)
        drawn = wait_for(lambda: (lambda s: s if s[0] > before else None)(stats()), 10)
        lat.append(drawn[2] - t0)
        split.append(drawn[3:5])
        time.sleep(0.25)  # let the frame after it show that nothing changed
    f1, b1 = stats()[:2]
    c1 = cpu_ms(host.pid)
    return (name, f1 - f0, b1 - b0, c1 - c0, statistics.median(lat),
            (statistics.median(x[0] for x in split), statistics.median(x[1] for x in split)),
            time.monotonic() - start, n)


def console_spacing(env):
    out = subprocess.run([HOST, "record", tempfile.mkdtemp(prefix="rivo-view-bench-rec-"), "--frames", "30",
                          "--fps", "1000"], env=env, check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"rate: ([0-9.]+) frames a second", out).group(1))
    return 1000.0 / rate


if __name__ == "__main__":
    sys.exit(main())
