#!/usr/bin/python3
# What a screen reader gets of the window, over AT-SPI: a user presses
# Connect, Read and ClearMemory through the accessibility bus, closes each
# message box with its OK button, and hears the status bar's two fields.
# The read goes into a workbook whose name is longer than the bar.
#   screen_reader_test.py PROBE
# Run in a session of its own (dbus-run-session) on an X display (Xvfb).
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from atspi_window import application, by_role, press  # noqa: E402
from atspi_window import wait_for as wait_until_shown  # noqa: E402

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, expected {want!r}")


def wait_for(what, find):
    return wait_until_shown(what, find, 'FAIL: ')


def extents(acc):
    return acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def enabled(acc):
    return acc.getState().contains(pyatspi.STATE_SENSITIVE)


def close_message(app, text):
    """The message box showing `text`: its text is read as shown; OK closes it."""
    def find():
        for box in by_role(app, pyatspi.ROLE_ALERT) + by_role(app, pyatspi.ROLE_DIALOG):
            labels = [a.name for a in by_role(box, pyatspi.ROLE_LABEL)]
            if text in labels:
                return box
        return None
    box = wait_for(f"message box '{text}'", find)
    check("message box caption", box.name, "KX-2740 Memory Reader")
    press(by_role(box, pyatspi.ROLE_PUSH_BUTTON, "OK")[0])


def main():
    with tempfile.TemporaryDirectory() as folder:
        return run(sys.argv[1], folder)


def run(probe, folder):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("QT_QPA_PLATFORM", None)
    reader = subprocess.Popen([probe, folder], env=env, stdout=subprocess.PIPE, text=True)
    try:
        if reader.stdout.readline().strip() != "ready":
            raise SystemExit("FAIL: the probe did not start")
        app = wait_for("window on the accessibility bus", application)
        frame = wait_for("main window", lambda: by_role(app, pyatspi.ROLE_FRAME))[0]
        check("window title", frame.name, "KX-2740MemoryReaderD002")
        bar = by_role(frame, pyatspi.ROLE_STATUS_BAR)
        if len(bar) != 1:
            raise SystemExit(f"FAIL: {len(bar)} status bars")
        bar = bar[0]
        check("status bar name", bar.name, "Status")

        def fields():
            labels = by_role(bar, pyatspi.ROLE_LABEL)
            return labels if len(labels) == 2 else None

        def button(name):
            return by_role(frame, pyatspi.ROLE_PUSH_BUTTON, name)[0]

        press(button("Connect"))
        close_message(app, "Connect OK!!!")
        wait_for("Read enabled", lambda: enabled(button("Read")))

        press(button("Read"))
        wait_for("Read Finish", lambda: fields()[0].name == "Read Finish")
        first, second = fields()
        workbooks = os.path.join(folder, "workbooks")
        made = [f for f in os.listdir(workbooks) if f.endswith(".xlsx")]
        if len(made) != 1:
            raise SystemExit(f"FAIL: workbooks {made}")
        check("second field", second.name, "40 records → " + made[0])
        check("second field's description", second.description,
              os.path.join(workbooks, made[0]))
        # On the screen: the first field lies clear of the progress bar and
        # of the second field, which gave up its room (its text is elided).
        progress = by_role(frame, pyatspi.ROLE_PROGRESS_BAR)[0]
        f, s, p = extents(first), extents(second), extents(progress)
        if f.x < p.x + p.width or f.x + f.width > s.x:
            failures.append(f"first field at {f.x}..{f.x + f.width} overlaps the progress bar "
                            f"(..{p.x + p.width}) or the second field ({s.x}..)")

        wait_for("ClearMemory enabled", lambda: enabled(button("ClearMemory")))
        press(button("ClearMemory"))
        close_message(app, "Clear OK!!!")
        wait_for("Clear OK", lambda: fields()[0].name == "Clear OK")
        check("second field after a clear", fields()[1].name, "")
        check("second field's description after a clear", fields()[1].description, "")
    finally:
        reader.terminate()
        reader.wait(30)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
