#!/usr/bin/python3
"""host view over TLS, reached at this machine's non-loopback address as
another computer on the network would: Debian's chromium, headless, through
chromedriver, against the real console on a private Xvfb.

The address is the source address of this machine's route to 1.1.1.1, read
from the routing table (ip route get sends nothing); the tests fail plainly
where there is none.  All traffic goes to this machine's own addresses.
The browser trusts only the certificate the host serves, by the hash of its
public key (--ignore-certificate-errors-spki-list), taken from the served
certificate; every expected fingerprint comes from the served certificate
itself (Python's hashlib over its DER form, or the openssl command), and the
protocol versions are tried with openssl s_client.  The certificate is kept
under a private XDG_CONFIG_HOME.

    tls_test.py HOST MOTION
"""
import base64
import hashlib
import json
import os
import random
import re
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

from xserver import start_xvfb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_test as vt  # noqa: E402  the browser tests' helpers

HOST = MOTION = None
APPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "x11", "apps")
W, H = 1280, 800
wait_for = vt.wait_for


def own_address():
    """This machine's address towards the rest of the network, from the
    routing table only."""
    out = subprocess.run(["ip", "-4", "route", "get", "1.1.1.1"], capture_output=True, text=True).stdout
    m = re.search(r"\bsrc (\d+\.\d+\.\d+\.\d+)", out)
    if not m or m.group(1).startswith("127."):
        raise AssertionError("this machine has no non-loopback IPv4 address in its routing table (ip -4 route "
                             "get 1.1.1.1 said %r): the tests reach the host as another computer would, there" % out)
    return m.group(1)


# ---- the served certificate, read independently ---------------------------------------

def served_der(addr, port, version=None):
    """The certificate the host serves, in DER form (nothing verified)."""
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    if version:
        c.minimum_version = c.maximum_version = version
    with socket.create_connection((addr, port), timeout=5) as s:
        with c.wrap_socket(s) as t:
            return t.getpeercert(binary_form=True)


def colon_hex(digest):
    return ":".join("%02X" % b for b in digest)


def sha256_fingerprint(der):
    return colon_hex(hashlib.sha256(der).digest())


def openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def spki_hash(der):
    """base64 of the SHA-256 of the certificate's public key: what chromium's
    --ignore-certificate-errors-spki-list takes."""
    pub = openssl(["x509", "-inform", "DER", "-pubkey", "-noout"], der)
    return base64.b64encode(hashlib.sha256(openssl(["pkey", "-pubin", "-outform", "DER"], pub)).digest()).decode()


def pem_fingerprint(path):
    """The fingerprint of the first certificate in a PEM file, by the openssl command."""
    out = openssl(["x509", "-in", path, "-noout", "-fingerprint", "-sha256"]).decode()
    return out.strip().split("=", 1)[1]


def verifying(cafile):
    """A client context that trusts cafile alone and checks the name."""
    return ssl.create_default_context(cafile=cafile)


def names_verified(addr, port, cafile, names):
    """The names the served certificate is verified for, trusting only cafile."""
    ok = []
    for name in names:
        try:
            with socket.create_connection((addr, port), timeout=5) as s:
                with verifying(cafile).wrap_socket(s, server_hostname=name):
                    ok.append(name)
        except ssl.SSLCertVerificationError:
            pass
    return ok


def make_cert(tmp, name, days, sans, ca=None):
    """A certificate (EC P-256) and its key by the openssl command: self-signed, or
    signed by ca (a (cert, key) pair).  Returns (cert, key) paths."""
    cert, key = os.path.join(tmp, name + ".pem"), os.path.join(tmp, name + ".key")
    base = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-subj", "/CN=" + name]
    if ca is None:
        # openssl req -x509 makes it an authority as it stands; sans, when given, added
        openssl(["req", "-x509"] + base + ["-days", str(days), "-out", cert] +
                (["-addext", "subjectAltName=" + sans] if sans else []))
    else:
        ext = os.path.join(tmp, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n" % sans)
        csr = os.path.join(tmp, name + ".csr")
        openssl(["req"] + base + ["-out", csr])
        openssl(["x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-days", str(days),
                 "-out", cert, "-extfile", ext])
    return cert, key


def no_page(data):
    return b"<!DOCTYPE" not in data and b"view.js" not in data


def send_and_read(addr, port, data, timeout=10):
    """Sends bytes on a plain connection and reads all that comes back until the host closes it."""
    got = b""
    with socket.create_connection((addr, port), timeout=timeout) as s:
        try:
            s.sendall(data)
            while True:
                part = s.recv(65536)
                if not part:
                    break
                got += part
        except (ConnectionResetError, BrokenPipeError):
            pass
    return got


def s_client(addr, port, version):
    """openssl s_client with one protocol version: the version agreed, or None."""
    p = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (addr, port), "-" + version,
                        "-cipher", "DEFAULT@SECLEVEL=0"], input=b"", capture_output=True, timeout=20)
    agreed = re.search(rb"New, (TLSv[\d.]+), Cipher is (?!\(NONE\))", p.stdout)
    return agreed.group(1).decode() if agreed else None


# ---- the fixture ---------------------------------------------------------------------

class Desk:
    def __init__(self):
        self.addr = own_address()
        self.tmp = tempfile.mkdtemp(prefix="rivo-tls-")
        self.xvfb, display = start_xvfb(W, H)
        self.config = os.path.join(self.tmp, "config")
        self.env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=self.config)
        subprocess.run(["xsetroot", "-solid", "#204080"], env=self.env, check=True)
        self.host = Host(self.env, "--listen", self.addr + ":0")
        self.driver = None

    def browser(self):
        """Chromium trusting the main host's certificate, and no other."""
        if self.driver:
            return self.driver
        o = Options()
        o.binary_location = "/usr/bin/chromium"
        spki = spki_hash(served_der(self.addr, self.host.port))
        for a in ("--headless=new", "--disable-gpu", "--window-size=1100,800", "--no-first-run",
                  "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(self.tmp, "profile"),
                  "--ignore-certificate-errors-spki-list=" + spki):
            o.add_argument(a)
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")  # chromium's sandbox refuses the superuser
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
        self.driver.set_script_timeout(30)
        return self.driver

    def close(self):
        if self.driver:
            self.driver.quit()
        self.host.stop()
        self.xvfb.terminate()
        self.xvfb.wait(10)


class Host:
    """host view with args: its address, port, token and the fingerprint it printed."""

    def __init__(self, env, *args):
        self.p = subprocess.Popen([HOST, "view"] + list(args), env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        m = re.search(r"(https://([0-9.]+):(\d+)/([0-9a-f]{32})/)", line)
        assert m, "host view printed: " + line + self.p.stderr.read()
        self.url, self.addr, self.port, self.token = m.group(1), m.group(2), int(m.group(3)), m.group(4)
        self.fingerprint = self.printed_fingerprint()

    def printed_fingerprint(self, timeout=30):
        """The next line, the fingerprint; within timeout, as a reload that
        fails prints none."""
        got = []
        t = threading.Thread(target=lambda: got.append(self.p.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        line = got[0] if got else "(nothing)"
        m = re.fullmatch(r"SHA-256 ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\n", line)
        assert m, "host view printed no fingerprint line but: %r" % line
        return m.group(1)

    def stop(self):
        """Ends it; what it said on standard error, where a sanitizer's
        report fails the test."""
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(10)
        said = self.p.stderr.read()
        assert "Sanitizer" not in said, "host view's standard error:\n" + said
        return said


desk = None


def setUpModule():
    global desk
    desk = Desk()


def tearDownModule():
    if desk:
        desk.close()


def https_get(url, cafile, cookie=None):
    """(status, headers, body) of a GET trusting only cafile; no cookie kept."""
    req = urllib.request.Request(url, headers={"Cookie": cookie} if cookie else {})
    ctx = verifying(cafile)
    try:
        with urllib.request.urlopen(req, timeout=10, context=ctx) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Certificate(unittest.TestCase):
    """The certificate: shown, served, kept, made anew only when it must,
    the person's own; the protocol versions; what is no TLS gets no page."""

    def served_pem(self, port, addr=None):
        path = os.path.join(desk.tmp, "served.pem")
        with open(path, "w") as f:
            f.write(ssl.DER_cert_to_PEM_cert(served_der(addr or desk.addr, port)))
        return path

    def test_1_printed_served_and_kept(self):
        """The printed fingerprint is the served certificate's; it names the
        address, localhost and the host name; the key file is 0600 and its
        folder 0700; a second start serves the same certificate."""
        h = desk.host
        der = served_der(desk.addr, h.port)
        self.assertEqual(h.fingerprint, sha256_fingerprint(der))
        pem = self.served_pem(h.port)
        self.assertEqual(pem_fingerprint(pem), h.fingerprint)
        names = [desk.addr, "localhost", socket.gethostname(), "other.example"]
        self.assertEqual(names_verified(desk.addr, h.port, pem, names), names[:3])
        folder = os.path.join(desk.config, "rivo")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        key = [f for f in os.listdir(folder) if "key" in f]
        self.assertEqual(len(key), 1, os.listdir(folder))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, key[0])).st_mode), 0o600)
        again = Host(desk.env, "--listen", desk.addr + ":0")
        try:
            self.assertEqual(sha256_fingerprint(served_der(desk.addr, again.port)), h.fingerprint)
            self.assertEqual(again.fingerprint, h.fingerprint)
        finally:
            said = again.stop()
        self.assertNotIn("made a new certificate", said)

    def test_2_versions_and_what_is_no_tls(self):
        """TLS 1.1 is refused, 1.2 and 1.3 agreed (openssl s_client); a plain
        request, random bytes and a handshake that stalls get no page, and the
        stalled one is closed."""
        port = desk.host.port
        for version, want in (("tls1_1", None), ("tls1_2", "TLSv1.2"), ("tls1_3", "TLSv1.3")):
            with self.subTest(version=version):
                self.assertEqual(s_client(desk.addr, port, version), want)
        cases = (("a plain request", ("GET /%s/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (
                    desk.host.token, desk.addr, port)).encode()),
                 ("random bytes", random.Random(7).randbytes(4096)),
                 # the first bytes of a ClientHello, and then nothing: closed at the head time
                 ("a stalled handshake", bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01])))
        for what, data in cases:
            with self.subTest(what=what):
                got = send_and_read(desk.addr, port, data, timeout=30)
                self.assertTrue(no_page(got), got[:200])
                self.assertNotIn(b"HTTP/1.", got)
        # loopback without --tls stays plain HTTP, which the browser tests run on
        plain = subprocess.Popen([HOST, "view"], env=desk.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
        try:
            self.assertRegex(plain.stdout.readline(), r"^open http://127\.0\.0\.1:\d+/[0-9a-f]{32}/ ")
        finally:
            plain.terminate()
            plain.wait(10)

    def test_3_own_certificate(self):
        """--cert and --key: the chain is served whole, the leaf's fingerprint
        printed; read again on SIGHUP; a mismatched key, a missing or
        malformed file: status 2 and one sentence, nothing served."""
        tmp = tempfile.mkdtemp(dir=desk.tmp)
        ca = make_cert(tmp, "ca", 30, "")
        sans = "IP:127.0.0.1,IP:%s" % desk.addr
        leaf, key = make_cert(tmp, "leaf", 30, sans, ca)
        chain = os.path.join(tmp, "chain.pem")
        with open(chain, "w") as f:
            f.write(open(leaf).read() + open(ca[0]).read())
        h = Host(desk.env, "--listen", "127.0.0.1:0", "--tls", "--cert", chain, "--key", key)
        try:
            self.assertTrue(h.url.startswith("https://127.0.0.1:"), h.url)
            self.assertEqual(h.fingerprint, pem_fingerprint(leaf))
            self.assertEqual(sha256_fingerprint(served_der("127.0.0.1", h.port)), h.fingerprint)
            shown = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % h.port, "-showcerts"],
                                   input=b"", capture_output=True, timeout=20).stdout
            self.assertEqual(shown.count(b"-----BEGIN CERTIFICATE-----"), 2)
            self.assertEqual(names_verified("127.0.0.1", h.port, ca[0], ["127.0.0.1"]), ["127.0.0.1"])
            # renewed: the files replaced, then SIGHUP
            new_leaf, new_key = make_cert(tmp, "renewed", 60, sans, ca)
            with open(chain + ".new", "w") as f:
                f.write(open(new_leaf).read() + open(ca[0]).read())
            os.replace(chain + ".new", chain)
            os.replace(new_key, key)
            h.p.send_signal(signal.SIGHUP)
            self.assertEqual(h.printed_fingerprint(), pem_fingerprint(new_leaf))
            self.assertEqual(sha256_fingerprint(served_der("127.0.0.1", h.port)), pem_fingerprint(new_leaf))
        finally:
            h.stop()
        other = make_cert(tmp, "other", 30, "IP:127.0.0.1")
        garbage = os.path.join(tmp, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
        cases = (("a key of another certificate", chain, other[1], "does not match"),
                 ("a missing certificate", os.path.join(tmp, "none.pem"), key, "cannot read the certificate"),
                 ("a malformed certificate", garbage, key, "holds no certificate"),
                 ("a malformed key", chain, garbage, "holds no private key"))
        for what, cert, k, part in cases:
            with self.subTest(what=what):
                p = subprocess.run([HOST, "view", "--listen", desk.addr + ":0", "--cert", cert, "--key", k],
                                   env=desk.env, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, "")
                self.assertRegex(p.stderr, r"^host: [^\n]*\.\n$")
                self.assertIn(part, p.stderr)

    def test_4_made_anew_only_when_it_must(self):
        """The kept certificate is made anew, and the host says so and why,
        when there is none, when it ends within 30 days and when it does not
        name the address listened on; otherwise it is used again."""
        config = os.path.join(desk.tmp, "config4")
        env = dict(desk.env, XDG_CONFIG_HOME=config)
        folder = os.path.join(config, "rivo")
        tmp = tempfile.mkdtemp(dir=desk.tmp)

        def keep(name, days, sans):
            def put():
                cert, key = make_cert(tmp, name, days, sans)
                os.replace(cert, os.path.join(folder, "view-cert.pem"))
                os.replace(key, os.path.join(folder, "view-key.pem"))
            return put
        cases = (("none kept", None, "there was none"),
                 ("the one kept", None, None),
                 ("one ending in 20 days", keep("soon", 20, "IP:%s" % desk.addr), "ends within 30 days"),
                 ("one not naming the address", keep("elsewhere", 300, "DNS:localhost"),
                  "does not name %s" % desk.addr),
                 ("the one made then", None, None))
        last = None
        for what, put, why in cases:
            with self.subTest(what=what):
                if put:
                    put()
                h = Host(env, "--listen", desk.addr + ":0")
                served = sha256_fingerprint(served_der(desk.addr, h.port))
                said = h.stop()
                self.assertEqual(h.fingerprint, served)
                if why:
                    self.assertIn("made a new certificate", said)
                    self.assertIn(why, said)
                    self.assertNotEqual(served, last)
                else:
                    self.assertNotIn("made a new certificate", said)
                    self.assertEqual(served, last)
                last = served


# ---- the page ------------------------------------------------------------------------

def page(d, url):
    d.get(url)
    wait_for("an answer", lambda: vt.status(d).startswith(("connected", "refused")), 20)
    if vt.status(d).startswith("refused"):
        d.find_element("id", "take").click()
    wait_for("connected", lambda: vt.status(d).startswith("connected"), 20)
    wait_for("a frame", lambda: vt.frames_drawn(d), 20)
    d.execute_script("document.getElementById('screen').focus()")


class Flood:
    """Connections of one kind to the host, at most rate a second, until
    stopped or n are made, from a thread of its own: it counts those made,
    those that got a page and those refused with 403."""

    def __init__(self, kind, rate, n):
        self.kind, self.rate, self.n = kind, rate, n
        self.made = self.pages = self.refused = 0
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def one(self):
        addr, port = desk.addr, desk.host.port
        if self.kind == "random bytes":
            return send_and_read(addr, port, os.urandom(512), 10)
        if self.kind == "plain requests":
            return send_and_read(addr, port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10)
        if self.kind == "stalled handshakes":
            s = socket.create_connection((addr, port), timeout=10)
            s.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00]))
            self.held.append(s)  # left open: the host closes it, or a newer one closes it
            return b""
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        c.check_hostname = False
        c.verify_mode = ssl.CERT_NONE
        with socket.create_connection((addr, port), timeout=10) as s:
            with c.wrap_socket(s) as t:
                t.sendall(("GET /%s/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (os.urandom(16).hex(), addr, port)).encode())
                got = b""
                while True:
                    part = t.recv(65536)
                    if not part:
                        return got
                    got += part

    def run(self):
        self.held = []
        t0 = time.monotonic()
        while self.running and self.made < self.n:
            try:
                got = self.one()
                self.pages += not no_page(got)
                self.refused += got.startswith(b"HTTP/1.1 403 ")
            except (OSError, ssl.SSLError):
                pass
            self.made += 1
            time.sleep(max(0.0, t0 + self.made / self.rate - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join()
        for s in self.held:
            s.close()


class Page(unittest.TestCase):
    """The page in chromium, reached at this machine's address over TLS."""
    # In the order of the names: one browser, one desktop.

    def test_1_secure_context_and_video(self):
        """The page is a secure context: VideoDecoder and navigator.clipboard
        are there, and the motion goes as video."""
        d = desk.browser()
        page(d, desk.host.url)
        secure, decoder, clipboard = d.execute_script(
            "return [window.isSecureContext, typeof VideoDecoder, typeof navigator.clipboard]")
        self.assertEqual((secure, decoder, clipboard), (True, "function", "object"))
        wait_for("the decoder known", lambda: d.execute_script("return decodes !== null"), 20)
        self.assertTrue(d.execute_script("return decodes"))
        _, v0, _ = vt.page_stats(d)
        m = subprocess.Popen([MOTION, "--fps", "30", "--seconds", "8", "--log", os.path.join(desk.tmp, "m.log")],
                             env=desk.env)
        try:
            wait_for("frames of video drawn", lambda: vt.page_stats(d)[1] > v0 + 30, 30, 0.2)
            self.assertRegex(vt.status(d), r"connected · video · ")
        finally:
            m.terminate()
            m.wait(10)

    def test_2_the_token_leaves_the_address(self):
        """After loading, the address holds no token and the tab's history none;
        reloading works through the cookie (HttpOnly, SameSite=Strict,
        Path=/, Secure, ending with the browser); without it the page is
        refused; every answer has the headers."""
        d = desk.browser()
        h = desk.host
        origin = "https://%s:%d" % (desk.addr, h.port)
        page(d, h.url)
        self.assertEqual(d.current_url, origin + "/")
        entries = d.execute_cdp_cmd("Page.getNavigationHistory", {})["entries"]
        self.assertFalse([e for e in entries if h.token in e["url"]], "the token is in the tab's history")
        cookies = d.execute_cdp_cmd("Network.getCookies", {"urls": [origin + "/"]})["cookies"]
        self.assertEqual(len(cookies), 1, [c["name"] for c in cookies])
        c = cookies[0]
        self.assertEqual((c["path"], c["httpOnly"], c["secure"], c["sameSite"], c["session"]),
                         ("/", True, True, "Strict", True))
        self.assertNotEqual(c["value"], h.token)
        self.assertGreaterEqual(len(c["value"]), 32)
        d.refresh()
        wait_for("connected after the reload", lambda: vt.status(d).startswith("connected"), 20)
        self.assertEqual(d.current_url, origin + "/")
        # the same without the cookie: refused, as without the token
        d.execute_cdp_cmd("Network.clearBrowserCookies", {})
        d.get(origin + "/")
        wait_for("refused", lambda: "Forbidden" in d.find_element("tag name", "body").text, 20)
        page(d, h.url)
        # the answers, by a client of its own trusting only the served certificate
        pem = os.path.join(desk.tmp, "main.pem")
        with open(pem, "w") as f:
            f.write(ssl.DER_cert_to_PEM_cert(served_der(desk.addr, h.port)))
        status, headers, body = https_get(h.url, pem)
        self.assertEqual(status, 200)
        jar = headers["Set-Cookie"]
        pair = jar.split(";")[0]
        self.assertEqual(sorted(p.strip() for p in jar.split(";")[1:]),
                         ["HttpOnly", "Path=/", "SameSite=Strict", "Secure"])
        wrong = pair.split("=")[0] + "=" + "0" * 32
        cases = (("the token", h.url, None, 200), ("the cookie", origin + "/", pair, 200),
                 ("the cookie, the script", origin + "/view.js", pair, 200),
                 ("no cookie", origin + "/", None, 403), ("a wrong cookie", origin + "/", wrong, 403),
                 ("a wrong token", origin + "/%s/" % ("0" * 32), None, 403))
        for what, url, cookie, want in cases:
            with self.subTest(what=what):
                status, headers, _ = https_get(url, pem, cookie)
                self.assertEqual(status, want)
                self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
                self.assertEqual((headers["X-Content-Type-Options"], headers["Referrer-Policy"],
                                  headers["X-Frame-Options"], headers["Cache-Control"]),
                                 ("nosniff", "no-referrer", "DENY", "no-store"))
                self.assertRegex(headers["Strict-Transport-Security"], r"^max-age=\d+")
                self.assertEqual("Set-Cookie" in headers, url == h.url)

    def test_3_clipboards_meet(self):
        """What is copied on the desktop reaches navigator.clipboard; Ctrl+V
        on the picture pastes the browser's clipboard in a GTK text view."""
        d = desk.browser()
        d.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": "https://%s:%d" % (desk.addr, desk.host.port),
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        page(d, desk.host.url)

        def browser_clipboard():
            return d.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "navigator.clipboard.readText().then(done, (e) => done('refused: ' + e));")
        copied = "vom Desktop: Gr\u00fc\u00dfe\nzweite Zeile"
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=copied.encode(), env=desk.env, check=True)
        wait_for("the desktop's text in the browser", lambda: browser_clipboard() == copied, 20)
        view = subprocess.Popen(["/usr/bin/python3", os.path.join(APPS, "gtk_entry.py"), "lines"], env=desk.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        try:
            self.assertTrue(view.stdout.readline().strip().isdigit(), "the text view did not start")
            text = "aus dem Browser: d\u00e9j\u00e0 vu\n\u00f1 end"
            self.assertTrue(d.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "navigator.clipboard.writeText(arguments[0]).then(() => done(true), (e) => done('' + e));", text))
            d.execute_script("document.getElementById('screen').focus()")
            vt.key(d, "ControlLeft", True, "", 2)
            vt.key(d, "KeyV", True, "", 2)
            vt.key(d, "KeyV", False, "", 2)
            vt.key(d, "ControlLeft", False)

            def held():
                view.stdin.write("text\n")
                view.stdin.flush()
                return view.stdout.readline().strip()
            wait_for("the paste in the text view", lambda: held() == json.dumps(text), 30, 0.2)
        finally:
            view.stdin.close()
            view.wait(10)

    def test_4_floods_leave_the_page_in_and_the_host_idle(self):
        """Random bytes, plain requests, stalled handshakes and wrong tokens,
        each kind 40 connections a second: no page for any of them, the page
        loads anew all the same, and the host's CPU stays under 30% of a
        core, a bound a user would notice."""
        d = desk.browser()
        pid = desk.host.p.pid
        kinds = ("random bytes", "plain requests", "stalled handshakes", "wrong tokens")
        floods = [Flood(k, 40, 400) for k in kinds]
        try:
            wait_for("the floods under way", lambda: all(f.made >= 20 for f in floods), 30)
            cpu0, _ = vt.proc_stat(pid)
            made0 = sum(f.made for f in floods)
            t0 = time.monotonic()
            page(d, desk.host.url)
            wait_for("a few seconds of flood", lambda: time.monotonic() - t0 > 4, 10)
            cpu = (vt.proc_stat(pid)[0] - cpu0) / (time.monotonic() - t0)
            made = sum(f.made for f in floods) - made0
        finally:
            for f in floods:
                f.stop()
        sys.stderr.write("\n  host CPU under %d connections in %.1f s: %.1f%% of a core\n" % (
            made, time.monotonic() - t0, cpu * 100))
        for f in floods:
            self.assertEqual(f.pages, 0, f.kind)
            # the wrong tokens came through whole handshakes, and were refused
            self.assertEqual(f.refused > 0, f.kind == "wrong tokens", f.kind)
        self.assertLess(cpu, 0.3)
        wait_for("frames drawn", lambda: d.execute_script("return stats.frames") > 0, 20)


def main():
    global HOST, MOTION
    HOST, MOTION = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
