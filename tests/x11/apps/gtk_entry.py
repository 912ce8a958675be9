# A GTK 3 entry that holds the focus; prints its X window, then answers
# "text" on standard input with what the entry holds, as one JSON string.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401

window = Gtk.Window()
entry = Gtk.Entry()
window.add(entry)
window.set_default_size(600, 40)
window.show_all()
entry.grab_focus()
print(window.get_window().get_xid(), flush=True)


def command(_source, _condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "text":
        print(json.dumps(entry.get_text()), flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
