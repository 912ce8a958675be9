#!/usr/bin/python3
"""The demonstration's browser: opens host view's page in headless chromium,
waits for the picture, clicks into the middle of it, types a line there as
key presses by their physical code (as a person at a US keyboard would), and
saves a screenshot of the browser.  The page's address, which holds its
token, comes on standard input (a pipe), never on the command line, where
every local user could read it.

    printf '%s\n' "$url" | demo_view.py SCREENSHOT.png LINE
"""
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

# The characters of a line and the keys that type them on a US layout.
SHIFTED = {'!': "Digit1", '@': "Digit2", '#': "Digit3", '$': "Digit4", '%': "Digit5", '^': "Digit6",
           '&': "Digit7", '*': "Digit8", '(': "Digit9", ')': "Digit0", '_': "Minus", '+': "Equal",
           '{': "BracketLeft", '}': "BracketRight", '|': "Backslash", ':': "Semicolon", '"': "Quote",
           '<': "Comma", '>': "Period", '?': "Slash", '~': "Backquote"}
PLAIN = {' ': "Space", '-': "Minus", '=': "Equal", '[': "BracketLeft", ']': "BracketRight",
         '\\': "Backslash", ';': "Semicolon", "'": "Quote", ',': "Comma", '.': "Period", '/': "Slash",
         '`': "Backquote"}


def stroke(ch):
    if ch.isascii() and ch.isalpha():
        return "Key" + ch.upper(), ch.isupper()
    if ch.isdigit():
        return "Digit" + ch, False
    if ch in SHIFTED:
        return SHIFTED[ch], True
    return PLAIN[ch], False


def key(d, code, down, text=""):
    d.execute_cdp_cmd("Input.dispatchKeyEvent", {
        "type": ("keyDown" if text else "rawKeyDown") if down else "keyUp",
        "code": code, "key": text or code, "text": text if down else ""})


def wait_for(cond, timeout):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(0.1)
    return False


def main():
    if len(sys.argv) != 3:
        print("usage: demo_view.py SCREENSHOT.png LINE, the page's address on standard input", file=sys.stderr)
        return 2
    url = sys.stdin.readline().strip()
    shot, line = sys.argv[1], sys.argv[2]
    o = Options()
    o.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--disable-gpu", "--window-size=1280,800", "--no-first-run",
              "--disable-dev-shm-usage", "--user-data-dir=" + tempfile.mkdtemp(prefix="rivo-demo-chromium-")):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # chromium's sandbox refuses the superuser
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    try:
        d.get(url)
        status = lambda: d.find_element("id", "status").text
        if not wait_for(lambda: status().startswith("connected") and " 0 fps" not in status(), 20):
            print("demo: the page did not show the desktop (%s)" % status(), file=sys.stderr)
            return 1
        r = d.execute_script("const r = document.getElementById('screen').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            d.execute_cdp_cmd("Input.dispatchMouseEvent",
                              {"type": kind, "x": r[0], "y": r[1], "button": "left", "clickCount": 1})
        for ch in line:
            code, shift = stroke(ch)
            if shift:
                key(d, "ShiftLeft", True)
            key(d, code, True, ch)
            key(d, code, False, ch)
            if shift:
                key(d, "ShiftLeft", False)
        key(d, "Enter", True, "\r")
        key(d, "Enter", False, "\r")
        time.sleep(1.0)  # the window draws the line, and the page shows it
        d.save_screenshot(shot)
        print("  the page: %s" % status())
        return 0
    finally:
        d.quit()


if __name__ == "__main__":
    sys.exit(main())
