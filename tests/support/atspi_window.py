# The window as a screen reader finds it over AT-SPI, for the screen-reader
# test and the benchmark: waiting for something to show, the window's
# application, its objects by role and name, and pressing a button.
import time

import pyatspi

LIMIT_S = 60


def wait_for(what, find, prefix=""):
    deadline = time.monotonic() + LIMIT_S
    while time.monotonic() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.1)
    raise SystemExit(f"{prefix}no {what} within {LIMIT_S} s")


def descendants(acc):
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield child
            yield from descendants(child)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "KX-2740 Memory Reader":
            return app
    return None


def by_role(root, role, name=None):
    return [a for a in descendants(root)
            if a.getRole() == role and (name is None or a.name == name)]


def press(button):
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press") if "Press" in names else 0)
