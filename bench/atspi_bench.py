#!/usr/bin/python3
# How a screen reader's questions are answered while the window reads at the
# meter's pace: the round trip of one AT-SPI call (the status field's text)
# at idle and during a --fast read of a full memory (65 535 records, the
# meter answering in 2 ms, into the built-in workbook), with the machine's
# load. Prints figures; checks nothing.
#   xvfb-run -a dbus-run-session -- bench/atspi_bench.py PROBE [records] [seconds]
# PROBE is build*/tests/app/status_bar_probe; the read is watched for
# `seconds` (60 by default) and the program then ended.
import os
import statistics
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
from atspi_window import application, by_role, press  # noqa: E402
from atspi_window import wait_for as wait_until_shown  # noqa: E402


def wait_for(what, find):
    return wait_until_shown(what, find, '')


def close_message(app, text):
    def find():
        for box in by_role(app, pyatspi.ROLE_ALERT) + by_role(app, pyatspi.ROLE_DIALOG):
            if text in [a.name for a in by_role(box, pyatspi.ROLE_LABEL)]:
                return box
        return None
    box = wait_for(f"message box '{text}'", find)
    press(by_role(box, pyatspi.ROLE_PUSH_BUTTON, "OK")[0])


def round_trips(field, seconds, pause_s=0.02):
    """Milliseconds of each call for `seconds`, a short pause between calls."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        _ = field.name
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(pause_s)
    return times


def load():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def describe(times):
    times = sorted(times)
    return (f"median {statistics.median(times):.2f} ms, 95th {times[int(len(times) * 0.95)]:.2f} "
            f"ms, longest {times[-1]:.2f} ms over {len(times)} calls")


def main():
    probe = sys.argv[1]
    records = sys.argv[2] if len(sys.argv) > 2 else "65535"
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("QT_QPA_PLATFORM", None)
        reader = subprocess.Popen([probe, folder, records], env=env, stdout=subprocess.PIPE,
                                  text=True)
        try:
            if reader.stdout.readline().strip() != "ready":
                raise SystemExit("the probe did not start")
            app = wait_for("window on the accessibility bus", application)
            frame = wait_for("main window", lambda: by_role(app, pyatspi.ROLE_FRAME))[0]
            bar = by_role(frame, pyatspi.ROLE_STATUS_BAR)[0]
            field = wait_for("status fields", lambda: by_role(bar, pyatspi.ROLE_LABEL))[0]

            def button(name):
                return by_role(frame, pyatspi.ROLE_PUSH_BUTTON, name)[0]

            press(button("Connect"))
            close_message(app, "Connect OK!!!")
            wait_for("Read enabled", lambda: button("Read").getState().contains(
                pyatspi.STATE_SENSITIVE))
            print(f"load at idle:        {load()}")
            idle = round_trips(field, 10)
            press(button("Read"))
            # The read is under way once the workbook is started.
            wait_for("the read under way", lambda: field.name == "Please Wait")
            print(f"load during read:    {load()}")
            busy = round_trips(field, seconds)
            progress = by_role(frame, pyatspi.ROLE_PROGRESS_BAR)[0]
            done = progress.queryValue().currentValue
            print(f"AT-SPI round trip at idle:          {describe(idle)}")
            print(f"AT-SPI round trip during --fast:    {describe(busy)}")
            ratio = statistics.median(busy) / statistics.median(idle)
            print(f"during / idle (medians):            {ratio:.2f} (goal: at most 3)")
            print(f"records read while measured:        {done:.0f} of {records} "
                  f"in {seconds:.0f} s")
            print(f"load after:          {load()}")
        finally:
            reader.terminate()
            reader.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
