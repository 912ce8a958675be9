# A GTK 3 text view, for text of many lines, that takes the X input focus
# once mapped (there is no window manager to give it) and then prints its X
# window; answers "text" on standard input with what the view holds, as one
# JSON string.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

window = Gtk.Window()
view = Gtk.TextView()
scrolled = Gtk.ScrolledWindow()
scrolled.add(view)
window.add(scrolled)
window.set_default_size(600, 300)


def mapped(_window, _event):
    window.get_window().focus(Gdk.CURRENT_TIME)
    print(window.get_window().get_xid(), flush=True)
    return False


window.connect("map-event", mapped)
window.show_all()
view.grab_focus()


def command(_source, _condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "text":
        b = view.get_buffer()
        print(json.dumps(b.get_text(b.get_start_iter(), b.get_end_iter(), True)), flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
