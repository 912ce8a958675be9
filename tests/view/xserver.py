"""A private Xvfb for the viewer's tests, on a display number the server
picks itself (-displayfd), so that tests running side by side never meet."""
import os
import subprocess


def start_xvfb(width, height):
    """The server's process and its display name, ":N"."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "%dx%dx24" % (width, height)], pass_fds=[w],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        got = os.read(r, 16)
        if not got:
            break
        number += got
    os.close(r)
    return xvfb, ":" + number.decode().strip()
