"""Reads what kx2740 wrote with independent readers and prints it one row a
line, fields joined by "|":

  csv  FILE   the header, then each record (Python's csv module); every
              line ends in LF
  crlf FILE   the same, every line ending in CRLF (--crlf, RFC 4180)
  json FILE   each object's fields in the documented order (Python's json)
  xlsx FILE   the header row 2, then each record row from row 3 (openpyxl);
              numbers as repr, dates ISO, times HH:MM, cell kinds marked
"""
import csv
import datetime
import json
import sys

JSON_KEYS = ["index", "date", "time", "irt_version", "target", "blackbody",
             "difference", "unit", "serial", "raw"]


def read_csv(path, end="\n"):
    with open(path, newline="", encoding="utf-8") as f:
        data = f.read()
    lines = data.split(end)
    if lines[-1] != "" or any("\n" in line or "\r" in line for line in lines):
        raise SystemExit("not " + repr(end) + " line ends")
    for row in csv.reader(data.splitlines(keepends=True), strict=True):
        print("|".join(row))


def read_json(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            obj = json.loads(line)
            if list(obj) != JSON_KEYS:
                raise SystemExit("keys " + ",".join(obj))
            print("|".join(
                f"{type(obj[k]).__name__}:{obj[k]}" for k in JSON_KEYS))


def cell_text(value):
    if isinstance(value, bool):
        return f"bool:{value}"
    if isinstance(value, (int, float)):
        return f"num:{value!r}"
    if isinstance(value, datetime.datetime):
        return "date:" + value.date().isoformat()
    if isinstance(value, datetime.time):
        return "time:" + value.strftime("%H:%M")
    return f"text:{value}"


def read_xlsx(path):
    import openpyxl
    sheet = openpyxl.load_workbook(path).worksheets[0]
    for row in sheet.iter_rows(min_row=2, min_col=2, max_col=9):
        print("|".join(cell_text(c.value) for c in row))


if __name__ == "__main__":
    {"csv": read_csv, "crlf": lambda path: read_csv(path, "\r\n"), "json": read_json,
     "xlsx": read_xlsx}[sys.argv[1]](sys.argv[2])
