# A Qt 5 line edit that holds the focus; prints its X window, then answers
# "text" on standard input with what the line edit holds, as one JSON string.
import json
import sys

from PyQt5 import QtCore, QtWidgets

app = QtWidgets.QApplication(sys.argv)
edit = QtWidgets.QLineEdit()
edit.setMaxLength(1 << 20)
edit.resize(600, 40)
edit.show()
edit.setFocus()
print(int(edit.winId()), flush=True)


def command():
    line = sys.stdin.readline()
    if not line:
        app.quit()
        return
    if line.strip() == "text":
        print(json.dumps(edit.text()), flush=True)


notifier = QtCore.QSocketNotifier(sys.stdin.fileno(), QtCore.QSocketNotifier.Read)
notifier.activated.connect(command)
sys.exit(app.exec_())
