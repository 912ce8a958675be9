# A Qt 5 program that reads and copies text through Qt's clipboard.
# Commands on standard input, one a line, each answered by one line:
#   read clipboard|primary   what that selection holds, as one JSON string
#   copy TEXT                TEXT (one JSON string) becomes the CLIPBOARD
#                            text; answered "copied"
import json
import sys

from PyQt5 import QtCore, QtGui, QtWidgets

app = QtWidgets.QApplication(sys.argv)
modes = {"clipboard": QtGui.QClipboard.Clipboard, "primary": QtGui.QClipboard.Selection}


def command():
    line = sys.stdin.readline()
    if not line:
        app.quit()
        return
    verb, _, rest = line.rstrip("\n").partition(" ")
    if verb == "read":
        print(json.dumps(app.clipboard().text(modes[rest])), flush=True)
    elif verb == "copy":
        app.clipboard().setText(json.loads(rest), QtGui.QClipboard.Clipboard)
        print("copied", flush=True)


notifier = QtCore.QSocketNotifier(sys.stdin.fileno(), QtCore.QSocketNotifier.Read)
notifier.activated.connect(command)
print("ready", flush=True)
sys.exit(app.exec_())
