#!/usr/bin/python3
"""host view in a real browser: Debian's chromium, headless, through
chromedriver, against the real console on a private Xvfb.

The screen is read back independently (host snapshot, a console of its own)
and compared with the page's canvas; build/tools/motion keeps the screen, or
a part of it, in motion; a window (build/tools/window) reports the
clicks, wheel clicks and typed line an X application gets, and writes all the
text it gets to a file; the server's key and button state comes from
XQueryKeymap and XQueryPointer; the host's CPU time and memory from /proc.  Keys reach the page as the browser's own key
events with a physical code (DevTools Input.dispatchKeyEvent), on a German
layout, so the characters come from the desktop's layout.

    view_test.py HOST WINDOW MOTION
"""
import base64
import ctypes
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

from xserver import start_xvfb

HOST = WINDOW = MOTION = None
APPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "x11", "apps")
W, H = 1280, 800


def wait_for(what, cond, timeout=10.0, step=0.05):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        got = cond()
        if got:
            return got
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def settled_size(path, still=1.0, timeout=20.0):
    """The size of a file that is being written once it has not grown for
    `still` seconds: however busy the machine, a stop is seen once it has
    happened, and typing that goes on fails the wait."""
    size, since = -1, time.monotonic()
    until = since + timeout
    while time.monotonic() < until:
        now = len(read_file(path))
        if now != size:
            size, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            return size
        time.sleep(0.05)
    raise AssertionError("%s kept growing for %.0f s" % (path, timeout))


# ---- an independent look at the X server ---------------------------------------------

def read_png(path):
    """8-bit RGB or RGBA, not interlaced: what host snapshot writes."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, w = 8, b"", 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6)
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    out = bytearray(h * stride)
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return w, h, bpp, bytes(out)


class Keymap:
    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.d = self.x.XOpenDisplay(display.encode())
        assert self.d, "cannot open " + display

    def down(self, keycode):
        keys = ctypes.create_string_buffer(32)
        self.x.XQueryKeymap(self.d, keys)
        return bool(keys.raw[keycode // 8] >> (keycode % 8) & 1)

    def keys_down(self):
        """The keycodes the server has down."""
        keys = ctypes.create_string_buffer(32)
        self.x.XQueryKeymap(self.d, keys)
        return [k for k in range(8, 256) if keys.raw[k // 8] >> (k % 8) & 1]

    def buttons(self):
        """The pointer's button mask: Button1Mask (1 << 8) to Button5Mask."""
        root = self.x.XDefaultRootWindow(self.d)
        r, c = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        self.x.XQueryPointer(self.d, root, ctypes.byref(r), ctypes.byref(c), ctypes.byref(rx), ctypes.byref(ry),
                             ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return mask.value & 0x1f00

    def nothing_held(self):
        return not self.keys_down() and not self.buttons()


# ---- a WebSocket client of its own, for what a browser will not send ------------------

def ws_open(port, path, origin):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" % (path, port))
    if origin:
        req += "Origin: %s\r\n" % origin
    s.sendall((req + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            break
        head += got
    return s, int(head.split(b" ")[1]) if head else 0


def ws_send(s, text, binary=False):
    data = text.encode()
    n = len(data)
    head = bytes([0x82 if binary else 0x81])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def ws_frames(s, timeout=5.0):
    """The server's messages as (opcode, payload), one frame each, until the
    stream ends (then opcode None); socket.timeout when none comes in time."""
    s.settimeout(timeout)
    buf = b""
    while True:
        while len(buf) >= 2:
            n, at = buf[1] & 0x7f, 2
            if n == 126:
                n, at = (struct.unpack(">H", buf[2:4])[0], 4) if len(buf) >= 4 else (None, 0)
            elif n == 127:
                n, at = (struct.unpack(">Q", buf[2:10])[0], 10) if len(buf) >= 10 else (None, 0)
            if n is None or len(buf) < at + n:
                break
            yield buf[0] & 0x0f, buf[at:at + n]
            buf = buf[at + n:]
        got = s.recv(65536)
        if not got:
            yield None, b""
            return
        buf += got


def ws_frame_number(s):
    """Reads up to the first binary message, a frame, and gives its number."""
    for op, body in ws_frames(s, 10.0):
        assert op is not None, "the connection closed before a frame"
        if op == 2:
            return struct.unpack("<I", body[8:12])[0]


def ws_closed(s, timeout=5.0):
    """True once the server has closed the connection (a close frame, or the
    end of the stream); the frames before it are skipped."""
    try:
        for op, _ in ws_frames(s, timeout):
            if op in (None, 8):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


# ---- the fixture ---------------------------------------------------------------------

class Desk:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="rivo-view-")
        self.xvfb, self.display = start_xvfb(W, H)
        # Under AddressSanitizer freed blocks wait in a quarantine of up to
        # 256 MB before reuse, which a look at the host's memory would take
        # for growth: the host's memory is measured without it.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        self.env = dict(os.environ, DISPLAY=self.display, ASAN_OPTIONS=asan)
        subprocess.run(["setxkbmap", "-layout", "de"], env=self.env, check=True)
        self.pattern("#ff8000", "#204080")
        self.host, self.url, self.port, self.token = self.start_host()
        self.keymap = Keymap(self.display)
        self.window = None
        self.driver = None

    def start_host(self, *args):
        """host view: the process, the page's address, its port and token."""
        host = subprocess.Popen([HOST, "view"] + list(args), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = host.stdout.readline()
        m = re.search(r"(http://127\.\d+\.\d+\.\d+:(\d+)/([0-9a-f]{32})/)", line)
        assert m, "host view printed: " + line + host.stderr.read()
        return host, m.group(1), int(m.group(2)), m.group(3)

    def pattern(self, fg, bg):
        subprocess.run(["xsetroot", "-mod", "13", "7", "-fg", fg, "-bg", bg], env=self.env, check=True)

    def browser(self):
        o = Options()
        o.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--disable-gpu", "--window-size=1100,800", "--no-first-run",
                  "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(self.tmp, "profile")):
            o.add_argument(a)
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")  # chromium's sandbox refuses the superuser
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
        self.driver.set_script_timeout(30)
        return self.driver

    def open_window(self, *args):
        self.close_window()
        self.window = subprocess.Popen([WINDOW, "--timeout", "60"] + list(args), env=self.env,
                                       stdout=subprocess.PIPE, text=True, encoding="latin-1")
        assert "input focus" in self.window.stdout.readline()

    def close_window(self):
        if self.window and self.window.poll() is None:
            self.window.terminate()
            self.window.wait(10)
        self.window = None

    def close(self):
        if self.driver:
            self.driver.quit()
        for p in (self.window, self.host):
            if p and p.poll() is None:
                p.terminate()
                p.wait(10)
        said = self.host.stderr.read()
        if "Sanitizer" in said:
            sys.stderr.write("host view's standard error:\n" + said)
        self.xvfb.terminate()
        self.xvfb.wait(10)


desk = None


def setUpModule():
    global desk
    desk = Desk()


def tearDownModule():
    if desk:
        desk.close()


def status(d):
    return d.find_element("id", "status").text


def frames_drawn(d):
    return d.execute_script("return window.performance && document.getElementById('screen').width > 1")


def canvas_samples(d, step):
    """Every step-th pixel of every step-th row of the canvas, RGB."""
    b64 = d.execute_script("""
        const c = document.getElementById('screen'), s = arguments[0];
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const out = [];
        for (let y = 0; y < c.height; y += s)
            for (let x = 0; x < c.width; x += s) {
                const i = (y * c.width + x) * 4;
                out.push(String.fromCharCode(px[i], px[i + 1], px[i + 2]));
            }
        return [c.width, c.height, btoa(out.join(''))];""", step)
    return b64[0], b64[1], base64.b64decode(b64[2])


def screen_samples(step):
    png = os.path.join(desk.tmp, "screen.png")
    subprocess.run([HOST, "snapshot", png], env=desk.env, check=True, stdout=subprocess.DEVNULL)
    w, h, bpp, px = read_png(png)
    out = bytearray()
    for y in range(0, h, step):
        for x in range(0, w, step):
            i = (y * w + x) * bpp
            out += px[i:i + 3]
    return w, h, bytes(out)


def proc_stat(pid):
    """The process's CPU seconds so far (user and system) and its VmRSS in kB."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return cpu, rss


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def long_text(size):
    """Lines of text with accents, tabs and AltGr characters on de, numbered."""
    out, n = [], 0
    while sum(len(l) for l in out) < size:
        out.append("%06d Gr\u00fc\u00dfe, d\u00e9j\u00e0 vu: \u00f1 \u00e7 \u00fc\t{[@|~]} \u00b5 end\n" % n)
        n += 1
    return "".join(out)


def put_text(d, text):
    """Puts text into the page's text box and presses Type, as a paste into
    the box and a click would."""
    d.execute_script("document.getElementById('paste').value = arguments[0];", text)
    d.find_element("id", "type").click()


def typing_state(d):
    return d.execute_script("return typist ? [typist.at, typist.chars] : null")


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def key(d, code, down, text="", modifiers=0):
    d.execute_cdp_cmd("Input.dispatchKeyEvent", {
        "type": ("keyDown" if text else "rawKeyDown") if down else "keyUp",
        "code": code, "key": text or code, "text": text if down else "", "modifiers": modifiers})


def tap(d, code, text="", modifiers=0):
    key(d, code, True, text, modifiers)
    key(d, code, False, text, modifiers)


class View(unittest.TestCase):
    # The tests run in the order of their names: one browser, one desktop.

    def test_1_refusals(self):
        """Wrong or missing token, a wrong Origin, a malformed, oversized or binary message."""
        base = "http://127.0.0.1:%d" % desk.port
        for path in ("/", "/index.html", "/" + "0" * 32 + "/", "/%s" % desk.token, "/%sx/" % desk.token,
                     "/%s/" % desk.token.upper()):
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as e:
                    urllib.request.urlopen(base + path, timeout=5)
                self.assertEqual(e.exception.code, 403)
        self.assertEqual(urllib.request.urlopen(desk.url, timeout=5).status, 200)
        ws = "/%s/ws" % desk.token
        for origin in (None, "http://evil.example", "http://127.0.0.1:%d.evil.example" % desk.port, "null"):
            with self.subTest(origin=origin):
                s, code = ws_open(desk.port, ws, origin)
                self.assertEqual(code, 403)
                s.close()
        s, code = ws_open(desk.port, "/" + "0" * 32 + "/ws", "http://127.0.0.1:%d" % desk.port)
        self.assertEqual(code, 403)
        s.close()
        # A message that is no request closes the connection; what came
        # before it was carried out.
        s, code = ws_open(desk.port, ws, "http://127.0.0.1:%d" % desk.port)
        self.assertEqual(code, 101)
        ws_send(s, '{"action":"enable"}')
        ws_send(s, '{"action":"key","code":"ShiftRight","down":true}')
        wait_for("ShiftRight down", lambda: desk.keymap.down(54 + 8))
        ws_send(s, '{"action":"capture-start"}')
        self.assertTrue(ws_closed(s))
        # ... and whatever that page held is let go with it
        wait_for("ShiftRight up", lambda: not desk.keymap.down(54 + 8), timeout=1.0)
        s.close()
        # so does a message too big, however well-formed, and one in binary
        for msg, binary in (('{"action":"text","text":"%s"}' % ("a" * 20000), False),
                            ('{"action":"alive"}', True)):
            with self.subTest(size=len(msg), binary=binary):
                s, code = ws_open(desk.port, ws, "http://127.0.0.1:%d" % desk.port)
                self.assertEqual(code, 101)
                ws_send(s, msg, binary)
                self.assertTrue(ws_closed(s))
                s.close()

    def test_2_canvas_shows_the_screen(self):
        d = desk.browser()
        d.get(desk.url)
        wait_for("connected", lambda: status(d).startswith("connected"), 20)
        for fg, bg in (("#ff8000", "#204080"), ("#10c040", "#ffffff")):
            desk.pattern(fg, bg)
            sw, sh, want = screen_samples(8)
            self.assertEqual((sw, sh), (W, H))

            def close_enough():
                cw, ch, got = canvas_samples(d, 8)
                if (cw, ch) != (W, H) or len(got) != len(want):
                    return None
                diffs = [abs(a - b) for a, b in zip(got, want)]
                mean = sum(diffs) / len(diffs)
                far = sum(1 for x in diffs if x > 64) / len(diffs)
                last[0] = (mean, far)
                # JPEG at quality 85 moves a 1-pixel grid of full contrast by about
                # 6 on average; a misplaced or stale tile shows as far samples.
                return (mean, far) if mean < 10 and far < 0.01 else None
            last = [None]
            try:
                    wait_for("the canvas to show the %s on %s pattern" % (fg, bg), close_enough, 15, 0.3)
            except AssertionError:
                raise AssertionError("the canvas differs from the %s on %s pattern: mean error and share "
                                     "of far samples %s, page says %s" % (fg, bg, last[0], status(d)))
        self.assertRegex(status(d), r"connected · (tiles|video) · \d+ fps · \d+\.\d Mbit/s · latency \d+ ms")

    def _click_at(self, d, x, y, button=0):
        """Clicks the canvas over screen pixel x, y."""
        r = d.execute_script("const r = document.getElementById('screen').getBoundingClientRect();"
                             "return [r.left, r.top, r.width, r.height];")
        cx = r[0] + (x + 0.5) * r[2] / W
        cy = r[1] + (y + 0.5) * r[3] / H
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            d.execute_cdp_cmd("Input.dispatchMouseEvent", {
                "type": kind, "x": cx, "y": cy, "button": ["left", "middle", "right"][button], "clickCount": 1})
        return r

    def _window_lines(self, pattern, timeout=10, lines=None):
        """Reads the window's lines up to one that matches; lines gets them all."""
        lines = [] if lines is None else lines

        def seen():
            line = desk.window.stdout.readline()
            lines.append(line)
            return re.search(pattern, line)
        try:
            return wait_for(pattern, seen, timeout, 0)
        except AssertionError:
            raise AssertionError("window printed %r, not %s" % (lines, pattern))

    def test_3_click_wheel_and_keys(self):
        d = desk.driver
        desk.open_window()
        # The letterboxed canvas is smaller than the screen: each page pixel
        # covers more than one screen pixel, so a click lands within that.
        r = self._click_at(d, 300, 200)
        self.assertLess(r[2], W)
        m = self._window_lines(r"button 1 pressed at (\d+),(\d+)")
        self.assertLessEqual(abs(int(m.group(1)) - 300), 2)
        self.assertLessEqual(abs(int(m.group(2)) - 200), 2)
        self._click_at(d, W - 1, H - 1, 2)
        m = self._window_lines(r"button 3 pressed at (\d+),(\d+)")
        self.assertGreaterEqual(int(m.group(1)), W - 3)
        self.assertGreaterEqual(int(m.group(2)), H - 3)

        # A notch down is a click down (X button 5); a touchpad's five small
        # movements, 100 units in all, are one click too, not five; a notch up
        # is a click up (4).
        cx, cy = r[0] + r[2] / 2, r[1] + r[3] / 2
        wheel = lambda dy: d.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": "mouseWheel", "x": cx, "y": cy, "deltaX": 0, "deltaY": dy})
        wheel(100)
        self._window_lines(r"button 5 pressed at")
        for _ in range(5):
            wheel(20)
        wheel(-100)
        lines = []
        self._window_lines(r"button 4 pressed at", lines=lines)
        self.assertEqual(sum("button 5" in l for l in lines), 1, lines)

        # German layout: the keys of a US keyboard's ' ; [ - give ä ö ü ß,
        # Y and Z change places, the ISO key gives < and >, AltGr+Q @ and
        # AltGr with the ISO key |.
        for code, text in (("Quote", "'"), ("Semicolon", ";"), ("BracketLeft", "["), ("Minus", "-"),
                           ("KeyY", "y"), ("KeyZ", "z"), ("IntlBackslash", "\\")):
            tap(d, code, text)
        key(d, "ShiftLeft", True)
        tap(d, "IntlBackslash", "|", 8)
        key(d, "ShiftLeft", False)
        key(d, "AltRight", True)
        tap(d, "KeyQ", "q")
        tap(d, "IntlBackslash", "\\")
        key(d, "AltRight", False)
        # pasted text goes through "text", typed in the desktop's layout
        box = d.find_element("id", "paste")
        box.send_keys("Paste 42 yz!")
        d.find_element("id", "type").click()
        # and a paste into the page (a clipboard event, as Ctrl+V gives)
        d.execute_script("""
            const dt = new DataTransfer();
            dt.setData('text/plain', arguments[0]);
            document.getElementById('screen').dispatchEvent(
                new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));""",
                         " & pasted: déjà, ñ, ç\r\n")
        m = self._window_lines(r'typed line: "(.*)" \(')
        # é, à, ñ and ç have no key of their own on de: console types them
        # through keys it binds for the purpose.
        self.assertEqual(m.group(1), "äöüßzy<>@|Paste 42 yz! & pasted: déjà, ñ, ç")

    def test_3a_text_goes_in_pieces_of_consoles_limit(self):
        """The host tells the page console's limit (max_text, 4095 bytes) and
        the page fills its pieces of typed text up to it, cut between
        characters; the pieces are caught as they leave the page, one after
        console has answered the other."""
        d = desk.driver
        wait_for("connected", lambda: status(d).startswith("connected"), 10)
        text = "a" + "\u00e9" * 3000  # 6001 bytes of UTF-8
        pieces = d.execute_async_script("""
            const done = arguments[arguments.length - 1], sent = [];
            const real = ws.send.bind(ws);
            ws.send = (m) => { sent.push(JSON.parse(m)); real(m); };
            typeText(arguments[0]);
            const check = setInterval(() => {
                if (typist)
                    return;
                clearInterval(check);
                delete ws.send;
                done(sent.filter((m) => m.action === "text").map((m) => m.text));
            }, 50);""", text)
        self.assertEqual("".join(pieces), text)
        self.assertEqual([len(p.encode()) for p in pieces], [4095, 6001 - 4095])

    def test_4_a_hidden_tab_lets_go_and_a_second_page_is_refused(self):
        d = desk.driver
        first = d.current_window_handle
        key(d, "ShiftRight", True)
        wait_for("ShiftRight down", lambda: desk.keymap.down(54 + 8))
        d.switch_to.new_window("tab")
        t0 = time.monotonic()
        wait_for("ShiftRight up", lambda: not desk.keymap.down(54 + 8), 1.2, 0.01)
        self.assertLess(time.monotonic() - t0, 1.2)
        d.get(desk.url)
        wait_for("the refusal", lambda: status(d).startswith("refused"), 10)
        d.close()
        d.switch_to.window(first)

    def test_5_closing_the_tab_lets_go_at_once(self):
        d = desk.driver
        viewer = d.current_window_handle
        # a tab to keep the browser once the page's tab is closed, opened first
        d.switch_to.new_window("tab")
        spare = d.current_window_handle
        d.switch_to.window(viewer)
        d.execute_script("window.focus()")
        wait_for("connected", lambda: status(d).startswith("connected"), 10)
        key(d, "ShiftLeft", True)
        wait_for("ShiftLeft down", lambda: desk.keymap.down(42 + 8))
        d.close()
        t0 = time.monotonic()
        # At once: the lease alone would keep it down for 1.8 s.
        wait_for("ShiftLeft up", lambda: not desk.keymap.down(42 + 8), 1.2, 0.01)
        self.assertLess(time.monotonic() - t0, 1.2)
        d.switch_to.window(spare)

    # ---- nothing held, text whole, the host's own bounds ---------------------------

    def _page(self, d, url=None):
        d.get(url or desk.url)
        # A tab closed just before may not be gone from the host yet.
        wait_for("an answer", lambda: status(d).startswith(("connected", "refused")), 20)
        if status(d).startswith("refused"):
            d.find_element("id", "take").click()
        wait_for("connected", lambda: status(d).startswith("connected"), 20)
        wait_for("a frame", lambda: frames_drawn(d), 20)
        d.execute_script("document.getElementById('screen').focus()")

    def _mouse(self, d, kind, x, y, buttons=0):
        d.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": x, "y": y, "button": "left", "buttons": buttons, "clickCount": 1})

    def test_6_nothing_stays_held(self):
        """A drag released on the tool bar lets the button go; a key released
        while the text box has the focus goes up."""
        d = desk.driver or desk.browser()
        self._page(d)
        r = d.execute_script("const r = document.getElementById('screen').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        b = d.execute_script("const r = document.getElementById('type').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        self._mouse(d, "mouseMoved", r[0], r[1])
        self._mouse(d, "mousePressed", r[0], r[1], 1)
        wait_for("button 1 down", lambda: desk.keymap.buttons() & (1 << 8))
        self._mouse(d, "mouseMoved", (r[0] + b[0]) / 2, (r[1] + b[1]) / 2, 1)
        self._mouse(d, "mouseMoved", b[0], b[1], 1)
        self._mouse(d, "mouseReleased", b[0], b[1])
        wait_for("button 1 up after a release on the tool bar", lambda: not desk.keymap.buttons(), 5)

        d.execute_script("document.getElementById('screen').focus()")
        key(d, "ShiftLeft", True)
        wait_for("ShiftLeft down", lambda: desk.keymap.down(42 + 8))
        d.execute_script("document.getElementById('paste').focus()")
        key(d, "ShiftLeft", False)
        wait_for("ShiftLeft up after a release in the text box", lambda: not desk.keymap.down(42 + 8), 5)
        self.assertTrue(desk.keymap.nothing_held(), desk.keymap.keys_down())

    def test_7_a_long_paste_arrives_whole(self):
        """200,000 characters in lines, with accents, tabs and a C1 control
        character, arrive exactly as an X application reads them, less the
        C1 character, which the page's status line counts; frames are drawn
        all the while; then Enter in the box is a line feed, Ctrl+Enter types."""
        d = desk.driver or desk.browser()
        out = os.path.join(desk.tmp, "typed-long.txt")
        desk.open_window("--out", out, "--timeout", "600")
        self._page(d)
        want = long_text(200000)
        cut = len(want) // 2
        put_text(d, want[:cut] + "\u0085" + want[cut:])
        drawn = []
        t0 = time.monotonic()

        def typed():
            drawn.append(d.execute_script("return stats.frames"))
            return not typing_state(d)
        wait_for("the text typed", typed, 240, 0.25)
        took = time.monotonic() - t0
        got = read_file(out)
        wait_for("the window to have it all", lambda: len(read_file(out)) >= len(want), 20)
        got = read_file(out)
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "first difference at %d" % next(
            (i for i, (a, b) in enumerate(zip(got, want)) if a != b), -1))
        self.assertIn("1 could not be typed", status(d))
        # The picture lived on: frames were drawn in either half of the typing.
        half = max(1, len(drawn) // 2)
        for seen in (drawn[:half + 1], drawn[half:]):
            self.assertGreater(seen[-1], seen[0], "no frame drawn in half of the typing: %s" % drawn)
        sys.stderr.write("\n  %d characters typed in %.1f s, %d frames drawn meanwhile\n" %
                         (len(want), took, drawn[-1] - drawn[0]))

        # A line feed in the box stays in the text; Ctrl+Enter types it.
        box = d.find_element("id", "paste")
        box.click()
        box.send_keys("one")
        box.send_keys("\n")
        box.send_keys("two")
        self.assertEqual(box.get_attribute("value"), "one\ntwo")
        d.execute_script("document.getElementById('paste').focus()")
        key(d, "ControlLeft", True)
        key(d, "Enter", True, "\r", 2)
        key(d, "Enter", False, "\r", 2)
        key(d, "ControlLeft", False)
        wait_for("the box's text typed", lambda: read_file(out).endswith("one\ntwo"), 20)
        self.assertEqual(box.get_attribute("value"), "")
        desk.close_window()
        self.assertTrue(desk.keymap.nothing_held(), desk.keymap.keys_down())

    def test_7b_a_tab_hidden_or_closed_mid_paste_stops_the_typing(self):
        """A long paste is being typed when its tab is hidden, or closed: the
        typing stops (the window's text stops growing, and stays short of
        the whole and a start of it), and nothing stays held."""
        d = desk.driver or desk.browser()
        want = long_text(600000)
        for how in ("hidden", "closed"):
            with self.subTest(how=how):
                out = os.path.join(desk.tmp, "typed-%s.txt" % how)
                desk.open_window("--out", out, "--timeout", "600")
                viewer = d.current_window_handle
                # a tab to keep the browser once the page's tab is closed
                d.switch_to.new_window("tab")
                spare = d.current_window_handle
                d.switch_to.window(viewer)
                d.execute_script("window.focus()")
                self._page(d)
                put_text(d, want)
                wait_for("some of the text typed", lambda: len(read_file(out)) > 200, 30, 0.05)
                if how == "hidden":
                    d.switch_to.window(spare)
                    d.execute_script("window.focus()")
                else:
                    d.close()
                    d.switch_to.window(spare)
                stopped_at = settled_size(out)
                time.sleep(2)
                got = read_file(out)
                self.assertEqual(len(got), stopped_at, "typing went on after the tab was %s" % how)
                self.assertLess(len(got), len(want))
                self.assertTrue(want.startswith(got), "what was typed is not the text's start")
                self.assertTrue(desk.keymap.nothing_held(), desk.keymap.keys_down())
                if how == "hidden":
                    d.switch_to.window(viewer)
                    d.close()
                    d.switch_to.window(spare)
                desk.close_window()

    def test_8_more_characters_than_free_codes(self):
        """A text of more distinct characters than the keyboard has free
        codes for arrives whole (console waits for codes to come free), and
        the page is still in control afterwards: a key pressed then arrives.
        This one needs console to read the lease's renewals while it waits."""
        d = desk.driver or desk.browser()
        out = os.path.join(desk.tmp, "typed-many.txt")
        desk.open_window("--out", out)
        self._page(d)
        want = "".join(chr(c) for c in range(0x4e00, 0x4e00 + 400)) + "\n"
        put_text(d, want)
        wait_for("the text typed", lambda: not typing_state(d), 120, 0.2)
        said = status(d)
        self.assertNotIn("stopped", said)
        try:
            wait_for("the window to have it all", lambda: len(read_file(out)) >= len(want), 20)
        except AssertionError:
            raise AssertionError("the window has %d of %d characters: %r; the page says %s" % (
                len(read_file(out)), len(want), read_file(out)[:40], said))
        self.assertEqual(read_file(out), want)
        d.execute_script("document.getElementById('screen').focus()")
        tap(d, "KeyQ", "q")
        tap(d, "Enter", "\r")
        wait_for("a key after the text", lambda: read_file(out) == want + "q\n", 10)
        self.assertTrue(status(d).startswith("connected"), status(d))
        desk.close_window()

    def test_8a_a_lapsed_lease_is_taken_again(self):
        """The page's renewals stop for longer than the lease (as in a
        stalled tab) and console lets the lease go: the next renewal is
        refused, the page takes the lease again at once and says so, and
        keys reach the desktop again."""
        d = desk.driver or desk.browser()
        out = os.path.join(desk.tmp, "typed-lease.txt")
        desk.open_window("--out", out)
        self._page(d)
        d.execute_script("clearInterval(lease); setTimeout(() => { lease = setInterval(alive, aliveMs); }, 2500);")
        wait_for("the page to say so", lambda: "lease go; taken again" in status(d), 10)
        d.execute_script("document.getElementById('screen').focus()")
        tap(d, "KeyQ", "q")
        tap(d, "Enter", "\r")
        wait_for("a key after the lease was taken again", lambda: read_file(out) == "q\n", 10)
        desk.close_window()

    def test_9_sigint_mid_paste(self):
        """With console stopped in the middle of a paste the host still serves
        the page, and SIGINT ends it at once with nothing held on the
        desktop; so it does with console busy typing."""
        d = desk.driver or desk.browser()
        out = os.path.join(desk.tmp, "typed-cut.txt")
        for stop_console in (True, False):
            with self.subTest(stopped=stop_console):
                desk.open_window("--out", out, "--timeout", "120")
                host, url, port, _ = desk.start_host()
                try:
                    self._page(d, url)
                    put_text(d, long_text(200000))
                    wait_for("typing under way", lambda: len(read_file(out)) > 20000, 60, 0.1)
                    if stop_console:
                        for c in children(host.pid):
                            os.kill(c, signal.SIGSTOP)
                        # the page is still served, and its requests still answered
                        self.assertEqual(urllib.request.urlopen(url, timeout=5).status, 200)
                        time.sleep(1)
                        self.assertEqual(urllib.request.urlopen(url + "view.js", timeout=5).status, 200)
                    t0 = time.monotonic()
                    host.send_signal(signal.SIGINT)
                    host.wait(10)
                    took = time.monotonic() - t0
                    sys.stderr.write("\n  SIGINT ended the host in %.2f s (console %s)\n" %
                                     (took, "stopped" if stop_console else "typing"))
                    self.assertLess(took, 5)
                    wait_for("nothing held", desk.keymap.nothing_held, 5)
                finally:
                    if host.poll() is None:
                        host.kill()
                        host.wait()
                desk.close_window()
        self._page(d)

    def test_9a_any_loopback_address(self):
        """--listen 127.0.0.2:P serves the page, and its WebSocket is taken."""
        d = desk.driver or desk.browser()
        host, url, port, _ = desk.start_host("--listen", "127.0.0.2:0")
        try:
            self.assertTrue(url.startswith("http://127.0.0.2:"), url)
            self._page(d, url)
            wait_for("frames drawn", lambda: d.execute_script("return stats.frames") > 0, 20)
        finally:
            host.terminate()
            host.wait(10)
        self._page(d)

    def test_9b_idle_connections_neither_spin_the_host_nor_keep_the_page_out(self):
        """A thousand idle connections without the token, with the host's
        descriptors running short: its CPU stays low and the page gets in."""
        d = desk.driver or desk.browser()
        pid = desk.host.pid
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Fewer descriptors than unauthenticated connections may hold: accept
        # runs out of them (EMFILE).
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir("/proc/%d/fd" % pid)) + 12, old[1]))
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", desk.port), timeout=5))
            cpu0, _ = proc_stat(pid)
            t0 = time.monotonic()
            time.sleep(3)
            cpu = (proc_stat(pid)[0] - cpu0) / (time.monotonic() - t0)
            sys.stderr.write("\n  host CPU with 1000 idle connections: %.1f%% of a core\n" % (cpu * 100))
            self.assertLess(cpu, 0.3)
            self._page(d)
            wait_for("frames drawn", lambda: d.execute_script("return stats.frames") > 0, 20)
        finally:
            for c in idle:
                c.close()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_9c_a_page_that_never_reads(self):
        """A page that takes control and says it drew every frame but never
        reads one: the host's memory stays flat.  The page it took control
        from says so and does not take it back by itself; Take control does."""
        d = desk.driver or desk.browser()
        self._page(d)
        pid = desk.host.pid
        s, code = ws_open(desk.port, "/%s/ws?take" % desk.token, "http://127.0.0.1:%d" % desk.port)
        self.assertEqual(code, 101)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        wait_for("the page told", lambda: status(d).startswith("another page took control"), 10)
        colours = [("#ff8000", "#204080"), ("#10c040", "#ffffff"), ("#c02080", "#f0f040")]
        rss = []
        try:
            ws_send(s, '{"action":"enable"}')
            # The number of the first frame, then nothing more is read: every
            # number from there on is said to be drawn, over and over.
            first = ws_frame_number(s)
            t0 = time.monotonic()
            n = 0
            while time.monotonic() - t0 < 8:
                n += 1
                desk.pattern(*colours[n % 3])
                for k in range(first, first + 200):
                    ws_send(s, '{"action":"drawn","frame":%d}' % k)
                rss.append(proc_stat(pid)[1])
                time.sleep(0.05)
            sys.stderr.write("\n  host VmRSS with a page that never reads: %d kB first, %d kB last, "
                             "%d kB at most\n" % (rss[0], rss[-1], max(rss)))
            half = len(rss) // 4
            self.assertLess(max(rss[half:]) - max(rss[:half]), 12000, rss[::10])
        finally:
            s.close()
        time.sleep(3)  # a refused or displaced page used to try again every 2 s
        self.assertTrue(status(d).startswith("another page took control"), status(d))
        d.find_element("id", "take").click()
        wait_for("connected", lambda: status(d).startswith("connected"), 10)

    def test_9c2_console_far_behind(self):
        """With console stopped, requests pile up: beyond the host's queue
        they are answered busy, and a flood of key releases beyond even
        that closes the page (1013) rather than dropping one; the host
        serves on, and once console goes on the page takes control again."""
        d = desk.driver or desk.browser()
        self._page(d)
        s, code = ws_open(desk.port, "/%s/ws?take" % desk.token, "http://127.0.0.1:%d" % desk.port)
        self.assertEqual(code, 101)
        console = children(desk.host.pid)
        for c in console:
            os.kill(c, signal.SIGSTOP)
        try:
            # Texts of 4000 bytes fill console's pipe, then the host's queue.
            for i in range(120):
                ws_send(s, '{"action":"text","text":"%s","id":"t%d"}' % ("a" * 4000, i))
            answers = []
            try:
                for op, body in ws_frames(s, 5.0):
                    if op == 1 and b'"answer"' in body:
                        answers.append(json.loads(body))
                        if answers[-1].get("busy"):
                            break
            except socket.timeout:
                pass
            self.assertTrue(answers and answers[-1] == {"answer": answers[-1]["answer"], "ok": False, "busy": True},
                            answers)
            for _ in range(300):
                ws_send(s, '{"action":"key","code":"KeyA","down":false}')
            code = None
            for op, body in ws_frames(s, 10.0):
                if op == 8:
                    code = struct.unpack(">H", body[:2])[0]
                    break
            self.assertEqual(code, 1013)
            self.assertEqual(urllib.request.urlopen(desk.url, timeout=5).status, 200)
        finally:
            s.close()
            for c in console:
                os.kill(c, signal.SIGCONT)
        d.find_element("id", "take").click()
        wait_for("connected", lambda: status(d).startswith("connected"), 20)
        n = d.execute_script("return stats.frames")
        desk.pattern("#ff8000", "#204080")
        wait_for("frames drawn", lambda: d.execute_script("return stats.frames") > n, 20)

    def test_9d_a_still_area_next_to_a_spinner_turns_sharp(self):
        """After a change of the whole screen (sent blurred), a still area
        turns sharp while a small spinner keeps changing elsewhere."""
        d = desk.driver or desk.browser()
        self._page(d)
        spin = Spinner(desk.display)
        try:
            for fg, bg in (("#ff8000", "#204080"), ("#10c040", "#ffffff")):
                desk.pattern(fg, bg)
                x0, y0, x1, y1 = W // 2, H // 2, W, H  # far from the spinner at 0,0

                def close_enough():
                    cw, ch, got = canvas_samples(d, 4)
                    sw, sh, want = screen_samples(4)
                    if (cw, ch) != (sw, sh):
                        return None
                    diffs = []
                    for y in range(y0 // 4, y1 // 4):
                        for x in range(x0 // 4, x1 // 4):
                            i = (y * (sw // 4) + x) * 3
                            diffs += [abs(a - b) for a, b in zip(got[i:i + 3], want[i:i + 3])]
                    mean = sum(diffs) / len(diffs)
                    far = sum(1 for v in diffs if v > 64) / len(diffs)
                    last[0] = (mean, far)
                    return mean < 10 and far < 0.01
                last = [None]
                try:
                    wait_for("the still area sharp", close_enough, 15, 0.3)
                except AssertionError:
                    raise AssertionError("the still area stays blurred: mean error and share of far "
                                         "samples %s" % (last[0],))
                self.assertGreater(spin.count, 10)
        finally:
            spin.stop()


    # ---- the clipboard both ways -------------------------------------------------------

    def _clipboard_page(self):
        """The page, with the browser's clipboard open to it."""
        d = desk.driver or desk.browser()
        d.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": "http://127.0.0.1:%d" % desk.port,
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        return d

    def _browser_clipboard(self, d):
        return d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "navigator.clipboard.readText().then(done, (e) => done('refused: ' + e));")

    def test_9e_desktop_copies_reach_the_browsers_clipboard(self):
        """What xclip and a GTK program copy, accents and line feeds kept,
        is what the page's navigator.clipboard reads; the text copied before
        the page opened comes first, and a mebibyte comes whole."""
        d = self._clipboard_page()
        before = "copied before the page: Gr\u00fc\u00dfe\nzweite Zeile\n"
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=before.encode(), env=desk.env, check=True)
        self._page(d)
        wait_for("the text copied before", lambda: self._browser_clipboard(d) == before, 20)
        texts = ["xclip: d\u00e9j\u00e0 vu\n\u00f1 \u00e7\ttab\n\U0001f600 \"q\" \\ end", long_text(1 << 20)]
        for text in texts:
            subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text.encode(), env=desk.env, check=True)
            wait_for("xclip's %d characters in the browser" % len(text),
                     lambda: self._browser_clipboard(d) == text, 30)
        gtk = subprocess.Popen(["/usr/bin/python3", os.path.join(APPS, "gtk_clipboard.py")], env=desk.env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        try:
            self.assertEqual(gtk.stdout.readline().strip(), "ready")
            text = "GTK: \u00c4pfel\r\nund Birnen\n\u4e2d\u6587"
            gtk.stdin.write("copy " + json.dumps(text) + "\n")
            gtk.stdin.flush()
            self.assertEqual(gtk.stdout.readline().strip(), "copied")
            wait_for("GTK's text in the browser", lambda: self._browser_clipboard(d) == text, 20)
        finally:
            gtk.stdin.close()
            gtk.wait(10)

    def _gtk_text_view(self):
        desk.close_window()
        view = subprocess.Popen(["/usr/bin/python3", os.path.join(APPS, "gtk_entry.py"), "lines"], env=desk.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        self.assertTrue(view.stdout.readline().strip().isdigit(), "the text view did not start")
        return view

    def _view_text(self, view):
        view.stdin.write("text\n")
        view.stdin.flush()
        return json.loads(view.stdout.readline())

    def _ctrl_v(self, d):
        d.execute_script("document.getElementById('screen').focus()")
        key(d, "ControlLeft", True, "", 2)
        key(d, "KeyV", True, "", 2)
        key(d, "KeyV", False, "", 2)
        key(d, "ControlLeft", False)

    def test_9f_ctrl_v_pastes_the_browsers_clipboard_on_the_desktop(self):
        """Ctrl+V on the picture: the browser's clipboard (lines, accents, an
        emoji) is what a GTK text view on the desktop pastes; a text over
        16 MiB is not set, yet the keys go and the desktop pastes what it
        had; then a mebibyte, whole, and nothing stays held."""
        d = self._clipboard_page()
        self._page(d)
        view = self._gtk_text_view()
        small = "Gr\u00fc\u00dfe, d\u00e9j\u00e0 vu\nzweite Zeile: \u00f1 \u00e7\t\U0001f600 end"
        big = long_text(1 << 20)
        # What the browser's clipboard holds (None: 16 MiB and one byte,
        # made in the page), what the text view then pastes, and the note.
        cases = (("a few lines", small, small, None), ("over 16 MiB", None, small, "more than 16 MiB"),
                 ("a mebibyte", big, big, None))
        try:
            for what, text, want, note in cases:
                have = self._view_text(view)
                if text is None:
                    d.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        "navigator.clipboard.writeText('x'.repeat((16 << 20) + 1)).then(() => done(true));")
                else:
                    d.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        "navigator.clipboard.writeText(arguments[0]).then(() => done(true), (e) => done('' + e));",
                        text)
                    self.assertEqual(self._browser_clipboard(d), text)
                t0 = time.monotonic()
                self._ctrl_v(d)
                got = wait_for("the paste of %s in the text view" % what,
                               lambda: (lambda t: t if len(t) >= len(have) + len(want) else None)(self._view_text(view)),
                               60, 0.2)
                took = time.monotonic() - t0
                self.assertEqual(len(got), len(have) + len(want), what)
                self.assertTrue(got == have + want, "%s: first difference at %d" % (what, next(
                    (i for i, (a, b) in enumerate(zip(got, have + want)) if a != b), -1)))
                if note:
                    self.assertIn(note, status(d))
                sys.stderr.write("\n  %s: %d characters pasted in %.1f s\n" % (what, len(want), took))
            wait_for("nothing held", desk.keymap.nothing_held, 5)
        finally:
            view.stdin.close()
            view.wait(10)


def difference(d, box=(0, 0, W, H), step=4):
    """The canvas against the screen read independently (host snapshot)
    inside box (x0, y0, x1, y1): the mean absolute difference per channel
    of every step-th pixel of every step-th row; None while the canvas has
    another size."""
    cw, ch, got = canvas_samples(d, step)
    sw, sh, want = screen_samples(step)
    if (cw, ch) != (sw, sh):
        return None
    x0, y0, x1, y1 = box
    total, n = 0, 0
    for y in range(y0 // step, y1 // step):
        i = (y * (sw // step) + x0 // step) * 3
        j = (y * (sw // step) + x1 // step) * 3
        total += sum(abs(a - b) for a, b in zip(got[i:j], want[i:j]))
        n += j - i
    return total / n


def page_stats(d):
    """Frames drawn, those with video, and key frames started, as the page counts them."""
    return d.execute_script("return [stats.frames, stats.video, stats.keys]")


class Motion:
    """build/tools/motion: the screen, or its top left part of size WxH, in
    motion at 30 frames a second, for a number of seconds or until stopped;
    its log tells when it has drawn its last frame."""

    def __init__(self, seconds=None, size=None):
        self.log = os.path.join(desk.tmp, "motion.log")
        args = [MOTION, "--fps", "30", "--log", self.log]
        if seconds:
            args += ["--seconds", str(seconds)]
        if size:
            args += ["--size", size]
        self.p = subprocess.Popen(args, env=desk.env)

    def frames(self):
        return len(read_file(self.log).splitlines())

    def still(self):
        """Waits until the last frame is drawn: the log stops growing."""
        def settled():
            n = self.frames()
            time.sleep(0.5)
            return n > 0 and self.frames() == n
        wait_for("the motion to stop", settled, 60, 0)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(10)


class ViewVideo(unittest.TestCase):
    """The video: entered under motion and left for exact stills, tiles where
    the browser has no decoder, a key frame after a decode error and after a
    reconnection, a still area beside motion exact."""
    # After View: one browser, one desktop, in the order of the names.

    def setUp(self):
        self.d = desk.driver or desk.browser()

    def _page(self, url=None):
        d = self.d
        d.get(url or desk.url)
        wait_for("connected", lambda: status(d).startswith("connected"), 20)
        wait_for("a frame", lambda: frames_drawn(d), 20)
        # the page has said whether it decodes the video
        wait_for("the decoder known", lambda: d.execute_script("return decodes !== null"), 20)

    def _exact(self, what, box=(0, 0, W, H)):
        """Waits for the canvas to equal the screen within 0.5 a channel."""
        last = [None]

        def exact():
            last[0] = difference(self.d, box)
            return last[0] is not None and last[0] < 0.5
        try:
            wait_for(what, exact, 30, 0.5)
        except AssertionError:
            raise AssertionError("%s: the canvas differs from the screen by %s a channel; the page says %s" % (
                what, last[0], status(self.d)))

    def test_1_video_under_motion_then_exact_stills(self):
        d = self.d
        self._page()
        desk.pattern("#10c040", "#ffffff")
        _, v0, k0 = page_stats(d)
        m = Motion(seconds=8)
        try:
            wait_for("frames of video drawn", lambda: page_stats(d)[1] > v0 + 30, 30, 0.2)
            self.assertGreater(page_stats(d)[2], k0, "no key frame started the stream")
            self.assertRegex(status(d), r"connected · video · ")
            m.still()
            # the picture made exact once the motion stops, fine text and all
            self._exact("the still picture exact")
            wait_for("tiles again", lambda: " tiles · " in status(d), 10)
        finally:
            m.stop()

    def test_2_tiles_where_the_browser_cannot_decode(self):
        """A browser without WebCodecs (as over plain http to another
        machine): the page says so and the host sends tiles only."""
        d = self.d
        script = d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                   {"source": "delete window.VideoDecoder; delete window.EncodedVideoChunk;"})
        m = None
        try:
            self._page()
            self.assertFalse(d.execute_script("return decodes"))
            self.assertIn("tiles only: this browser cannot decode video", status(d))
            n0 = page_stats(d)[0]
            m = Motion(seconds=5)
            wait_for("frames drawn", lambda: page_stats(d)[0] > n0 + 30, 30, 0.2)
            self.assertEqual(page_stats(d)[1], 0)
            self.assertRegex(status(d), r"connected · tiles · ")
            m.still()
            self._exact("the still picture exact")
        finally:
            if m:
                m.stop()
            d.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script["identifier"]})

    def test_3_a_key_frame_after_a_decode_error_and_a_reconnection(self):
        """A chunk the decoder cannot take fails it: the page asks for a key
        frame and the video goes on from it; a page that connects anew in
        the middle of the motion gets a key frame too; pages coming and
        going leave the host's memory flat."""
        d = self.d
        self._page()
        m = Motion()
        try:
            wait_for("video", lambda: page_stats(d)[1] > 10, 30, 0.2)
            k0 = page_stats(d)[2]
            d.execute_script("decoder.d.decode(new EncodedVideoChunk({type: 'delta', timestamp: 0, "
                             "data: new Uint8Array([0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff])}))")
            wait_for("a key frame after the error", lambda: page_stats(d)[2] > k0, 20, 0.1)
            v = page_stats(d)[1]
            wait_for("video after it", lambda: page_stats(d)[1] > v + 10, 20, 0.1)
            rss = []
            for i in range(6):
                # the WebSocket closes; the page connects again by itself
                k = page_stats(d)[2]
                d.execute_script("ws.close()")
                wait_for("connected again", lambda: status(d).startswith("connected") and
                         d.execute_script("return ws && ws.readyState === 1"), 20, 0.1)
                wait_for("a key frame on the new connection", lambda: page_stats(d)[2] > k, 20, 0.1)
                v = page_stats(d)[1]
                wait_for("video on the new connection", lambda: page_stats(d)[1] > v + 10, 20, 0.1)
                rss.append(proc_stat(desk.host.pid)[1])
            sys.stderr.write("\n  host VmRSS after each reconnection: %s kB\n" % rss)
            self.assertLess(rss[-1] - rss[1], 16000, rss)
        finally:
            m.stop()
        # the picture right again: exact once still
        self._exact("the picture exact after the reconnections")

    def test_4_a_still_area_beside_motion_is_exact(self):
        """Motion over the left half of the screen goes as video while the
        right half, holding still, is exact at the page."""
        d = self.d
        self._page()
        desk.pattern("#ff8000", "#204080")
        _, v0, _ = page_stats(d)
        m = Motion(size="%dx%d" % (W // 2, H))
        try:
            wait_for("frames of video drawn", lambda: page_stats(d)[1] > v0 + 30, 30, 0.2)
            self._exact("the still half exact", (W // 2 + 64, 0, W, H))
            self.assertGreater(m.frames(), 30)
            self.assertIsNone(m.p.poll())
            self.assertRegex(status(d), r"connected · video · ")
        finally:
            m.stop()


class Spinner:
    """A small window at the screen's corner that changes colour ten times a
    second, as a spinner or a clock does."""

    def __init__(self, display):
        self.count = 0
        self.running = True
        self.x = ctypes.CDLL("libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                          ctypes.c_ulong]
        for f in ("XMapRaised", "XClearWindow"):
            getattr(x, f).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.d = x.XOpenDisplay(display.encode())
        self.w = x.XCreateSimpleWindow(self.d, x.XDefaultRootWindow(self.d), 0, 0, 48, 48, 0, 0, 0)
        x.XMapRaised(self.d, self.w)
        x.XFlush(self.d)
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            self.count += 1
            self.x.XSetWindowBackground(self.d, self.w, 0xff0000 if self.count % 2 else 0x0000ff)
            self.x.XClearWindow(self.d, self.w)
            self.x.XFlush(self.d)
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()
        self.x.XCloseDisplay(self.d)


def main():
    global HOST, WINDOW, MOTION
    HOST, WINDOW, MOTION = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)


if __name__ == "__main__":
    main()
