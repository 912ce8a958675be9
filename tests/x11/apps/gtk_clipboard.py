# A GTK 3 program that reads and copies text through GTK's clipboard.
# Commands on standard input, one a line, each answered by one line:
#   read clipboard|primary   what that selection holds, as one JSON string
#                            (null when it holds no text)
#   copy TEXT                TEXT (one JSON string) becomes the CLIPBOARD
#                            text; answered "copied"
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

selections = {"clipboard": Gdk.SELECTION_CLIPBOARD, "primary": Gdk.SELECTION_PRIMARY}


def command(_source, _condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    verb, _, rest = line.rstrip("\n").partition(" ")
    if verb == "read":
        print(json.dumps(Gtk.Clipboard.get(selections[rest]).wait_for_text()), flush=True)
    elif verb == "copy":
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(json.loads(rest), -1)
        print("copied", flush=True)
    return True


Gtk.init([])
print("ready", flush=True)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
