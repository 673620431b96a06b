#include "excel_export.h"

#include <string>

#include "record.h"

ExcelRefs excelRefs;
std::int32_t sheetRow = FIRST_RECORD_ROW;

namespace {

constexpr std::int32_t HEADER_ROW = 2;
constexpr std::int32_t FIRST_COLUMN = 2;
constexpr std::int32_t LAST_COLUMN = 9;
constexpr std::int32_t INDEX_COLUMN_WIDTH = 10;
constexpr std::int32_t COLUMN_WIDTH = 20;
constexpr std::int32_t ALIGN_RIGHT = 4;
constexpr const char* ONE_DECIMAL_FORMAT = "0.0";
constexpr const char* TEXT_FORMAT = "@";

bool fahrenheit(const UnitIndexSource& unitIndex) {
    return unitIndex && unitIndex() == 1;
}

std::string header_text(std::int32_t column, const UnitIndexSource& unitIndex) {
    switch (column) {
    case 2:
        return "Index";
    case 3:
        return "Date";
    case 4:
        return "Time";
    case 5:
        return "IRT Version";
    case 6:
        return fahrenheit(unitIndex) ? "Target TEMP(℉)" : "Target TEMP(℃)";
    case 7:
        return fahrenheit(unitIndex) ? "BlackBody(℉)" : "BlackBody(℃)";
    case 8:
        return fahrenheit(unitIndex) ? "Difference(℉)" : "Difference(℃)";
    default:
        return "SerialNumber";
    }
}

// Writes the cells of one record row; any spreadsheet call may raise.
void write_row_cells(std::int32_t row, int index, const _TEMP_RECORD& r,
                     const UnitIndexSource& unitIndex) {
    const automation::Object& sheet = excelRefs.worksheet;
    automation::Object& cell = excelRefs.cell;

    cell = sheet.get("Cells", {row, 2});
    cell.put("Value", static_cast<std::int32_t>(index + 1));

    cell = sheet.get("Cells", {row, 3});
    cell.put("Value", format_date(r.date));

    cell = sheet.get("Cells", {row, 4});
    cell.put("Value", format_time_12h(r.hour, r.minute));
    cell.put("HorizontalAlignment", ALIGN_RIGHT);

    cell = sheet.get("Cells", {row, 5});
    cell.put("Value", format_irt_version(r.irtVersion));
    cell.put("HorizontalAlignment", ALIGN_RIGHT);

    cell = sheet.get("Cells", {row, 6});
    bool inFahrenheit = fahrenheit(unitIndex);
    cell.put("NumberFormatLocal", ONE_DECIMAL_FORMAT);
    cell.put("Value", format_temperature(r.targetTemp, inFahrenheit));
    cell.put("HorizontalAlignment", ALIGN_RIGHT);

    cell = sheet.get("Cells", {row, 7});
    inFahrenheit = fahrenheit(unitIndex);
    cell.put("NumberFormatLocal", ONE_DECIMAL_FORMAT);
    cell.put("Value", format_temperature(r.blackBodyTemp, inFahrenheit));
    cell.put("HorizontalAlignment", ALIGN_RIGHT);

    cell = sheet.get("Cells", {row, 8});
    inFahrenheit = fahrenheit(unitIndex);
    cell.put("NumberFormatLocal", ONE_DECIMAL_FORMAT);
    cell.put("Value", format_difference(r.difference, inFahrenheit));
    cell.put("HorizontalAlignment", ALIGN_RIGHT);

    cell = sheet.get("Cells", {row, 9});
    cell.put("NumberFormatLocal", TEXT_FORMAT);
    cell.put("Value", r.serialNumber);
    cell.put("HorizontalAlignment", ALIGN_RIGHT);
}

} // namespace

void start_workbook() {
    automation::Object application = automation::create_object("Excel.Application");
    release_excel_refs();
    excelRefs.application = std::move(application);
    excelRefs.application.put("Visible", false);
    excelRefs.workbooks = excelRefs.application.get("Workbooks");
    excelRefs.workbook = excelRefs.workbooks.call("Add");
    excelRefs.worksheets = excelRefs.workbook.get("Worksheets");
    excelRefs.worksheet = excelRefs.worksheets.get("Item", {1});
}

void write_header_row(const UnitIndexSource& unitIndex) {
    for (std::int32_t c = FIRST_COLUMN; c <= LAST_COLUMN; ++c) {
        excelRefs.column = excelRefs.worksheet.get("Columns", {c});
        excelRefs.column.put("ColumnWidth", c == FIRST_COLUMN ? INDEX_COLUMN_WIDTH : COLUMN_WIDTH);
        excelRefs.cell = excelRefs.worksheet.get("Cells", {HEADER_ROW, c});
        excelRefs.cell.put("Value", header_text(c, unitIndex));
        excelRefs.font = excelRefs.cell.get("Font");
        excelRefs.font.put("Bold", true);
    }
}

void show_workbook() {
    excelRefs.application.put("Visible", true);
}

void end_workbook_on_failure() {
    try {
        excelRefs.application.put("DisplayAlerts", false);
        excelRefs.application.call("Quit");
    } catch (...) {
        release_excel_refs();
        throw;
    }
    release_excel_refs();
}

bool write_record_row(int index, ReplyView reply, const UnitIndexSource& unitIndex) {
    try {
        // The record's fields and its serial text come from the reply before
        // the first spreadsheet call.
        const _TEMP_RECORD r = decode_record(static_cast<std::uint16_t>(index), reply);
        write_row_cells(sheetRow, index, r, unitIndex);
    } catch (...) {
        return false;
    }
    sheetRow += 1;
    return true;
}

void release_excel_refs() {
    // The narrowest objects go first, the application last.
    excelRefs.column.release();
    excelRefs.font.release();
    excelRefs.cell.release();
    excelRefs.worksheet.release();
    excelRefs.worksheets.release();
    excelRefs.workbook.release();
    excelRefs.workbooks.release();
    excelRefs.application.release();
}
