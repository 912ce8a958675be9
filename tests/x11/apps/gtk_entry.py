# A GTK 3 entry that holds the focus, or with the argument "lines" a text
# view, for text of many lines, that takes the X input focus itself once
# mapped (where no window manager gives it); prints its X window, then
# answers "text" on standard input with what it holds, as one JSON string.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

lines = sys.argv[1:] == ["lines"]
window = Gtk.Window()
if lines:
    field = Gtk.TextView()
    scrolled = Gtk.ScrolledWindow()
    scrolled.add(field)
    window.add(scrolled)
    window.set_default_size(600, 300)
else:
    field = Gtk.Entry()
    window.add(field)
    window.set_default_size(600, 40)


def held():
    if not lines:
        return field.get_text()
    b = field.get_buffer()
    return b.get_text(b.get_start_iter(), b.get_end_iter(), True)


def mapped(_window, _event):
    window.get_window().focus(Gdk.CURRENT_TIME)
    print(window.get_window().get_xid(), flush=True)
    return False


if lines:
    window.connect("map-event", mapped)
window.show_all()
field.grab_focus()
if not lines:
    print(window.get_window().get_xid(), flush=True)


def command(_source, _condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "text":
        print(json.dumps(held()), flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
