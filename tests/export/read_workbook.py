"""Prints what an .xlsx file holds, one line per item, as read by openpyxl.

  sheet|<title>
  width|<column letter>|<width rounded to 2 places>
  cell|<coordinate>|<number|date|time|text|bool>|<value>|<number format>|<bold>|<alignment>
"""
import datetime
import sys

import openpyxl


def kind_and_value(value):
    if isinstance(value, bool):
        return "bool", str(value)
    if isinstance(value, (int, float)):
        return "number", repr(value)
    if isinstance(value, datetime.datetime):
        return "date", value.date().isoformat() + ("" if value.time() == datetime.time() else " " + value.time().isoformat())
    if isinstance(value, datetime.time):
        return "time", value.isoformat()
    return "text", value


def main(path):
    book = openpyxl.load_workbook(path)
    for sheet in book.worksheets:
        print(f"sheet|{sheet.title}")
        for letter, dim in sorted(sheet.column_dimensions.items()):
            if dim.customWidth:
                print(f"width|{letter}|{dim.width:.2f}")
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                kind, value = kind_and_value(cell.value)
                bold = "bold" if cell.font.b else ""
                align = cell.alignment.horizontal or ""
                print(f"cell|{cell.coordinate}|{kind}|{value}|{cell.number_format}|{bold}|{align}")


if __name__ == "__main__":
    main(sys.argv[1])
