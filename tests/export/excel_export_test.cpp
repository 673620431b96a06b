/*
 * Drives the spreadsheet export functions against a RecordingProvider that logs each automation
 * call as a line of text and can fail chosen calls, then checks the exact call sequence. The
 * export keeps shared state (excelRefs, sheetRow), so the fixture resets it around each test. The
 * tests follow the export order: start_workbook opens a hidden workbook, write_header_row fills
 * row 2, write_record_row fills one row per record and advances sheetRow, and show_workbook or
 * end_workbook_on_failure finishes. On failure the row writer returns false instead of throwing,
 * while ending raises but still drops every reference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/excel_export.h"
#include "tests/export/recording_provider.h"
#include "tests/support/typical_record.h"

namespace {

using recording::RecordingProvider;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Stands in for the unit selection with a fixed index; in these tests 1 gives Fahrenheit, 0 and 2
// Celsius.
UnitIndexSource unit(int index) {
    return [index] { return index; };
}

class ExcelExport : public ::testing::Test {
  protected:
    // Resetting on both sides keeps one test's workbook references and row counter from reaching
    // the next.
    void SetUp() override { reset_export(); }
    void TearDown() override { reset_export(); }

    // A started workbook, its calls cleared from the log.
    void started() {
        start_workbook();
        excel.clear();
    }

    // True once every one of the eight references in excelRefs has been released.
    bool all_refs_empty() const {
        return excelRefs.application.empty() && excelRefs.workbooks.empty() &&
               excelRefs.workbook.empty() && excelRefs.worksheets.empty() &&
               excelRefs.worksheet.empty() && excelRefs.cell.empty() && excelRefs.font.empty() &&
               excelRefs.column.empty();
    }

    RecordingProvider excel;
};

TEST_F(ExcelExport, StartWorkbookOpensTheFirstWorksheetOfANewWorkbookHidden) {
    start_workbook();
    EXPECT_THAT(excel.described(),
                ElementsAre("create Excel.Application", "Application.Visible = false : bool",
                            "Application.Workbooks", "Workbooks.Add()", "Workbook.Worksheets",
                            "Worksheets.Item(1)"));
    EXPECT_FALSE(excelRefs.worksheet.empty());
}

TEST_F(ExcelExport, NewStartReleasesTheReferencesOfTheLastOne) {
    start_workbook();
    write_header_row(unit(0));
    // Weak pointers watch the old workbook and header cell without keeping them alive, so their
    // expiry shows the second start let them go.
    const std::weak_ptr<automation::Dispatch> oldWorkbook = excelRefs.workbook.target();
    const std::weak_ptr<automation::Dispatch> oldCell = excelRefs.cell.target();
    start_workbook();
    EXPECT_TRUE(oldWorkbook.expired());
    EXPECT_TRUE(oldCell.expired());
}

// Unlike the row writer, starting lets the automation error propagate.
TEST_F(ExcelExport, StartRaisesWhenTheApplicationCannotBeCreated) {
    excel.fail_every_call("Not installed.");
    EXPECT_THROW(start_workbook(), automation::Error);
}

TEST_F(ExcelExport, HeaderRowSetsWidthsTextsAndBoldColumnByColumn) {
    struct UnitCase {
        int unitIndex;
        const char* sign;
    };
    for (const UnitCase& u : {UnitCase{0, "℃"}, UnitCase{1, "℉"}, UnitCase{2, "℃"}}) {
        SCOPED_TRACE("unit index " + std::to_string(u.unitIndex));
        started();
        write_header_row(unit(u.unitIndex));
        const std::string sign = u.sign;
        const std::vector<std::string> texts = {"Index",
                                                "Date",
                                                "Time",
                                                "IRT Version",
                                                "Target TEMP(" + sign + ")",
                                                "BlackBody(" + sign + ")",
                                                "Difference(" + sign + ")",
                                                "SerialNumber"};
        std::vector<std::string> expected;
        // The header fills row 2, columns 2 to 9; each column costs six calls: column lookup,
        // width (10 for the first, 20 after), cell lookup, text, font lookup and bold, so 48 lines
        // in all.
        for (int c = 2; c <= 9; ++c) {
            const std::string col = std::to_string(c);
            const std::string at = "(2," + col + ")";
            expected.push_back("Worksheet.Columns(" + col + ")");
            expected.push_back("Column(" + col + ").ColumnWidth = " + (c == 2 ? "10" : "20") +
                               " : int32");
            expected.push_back("Worksheet.Cells" + at);
            expected.push_back("Cell" + at + ".Value = \"" + texts[c - 2] + "\" : text");
            expected.push_back("Cell" + at + ".Font");
            expected.push_back("Font" + at + ".Bold = true : bool");
        }
        EXPECT_THAT(excel.described(), ElementsAreArray(expected));
    }
}

TEST_F(ExcelExport, RecordRowMakesEightLookupsAndEighteenTypedWritesInOrder) {
    started();
    // The first record after a start lands in row 3 and moves sheetRow to 4; its 26 calls are 8
    // lookups and 18 writes, columns 6 to 9 setting NumberFormatLocal before their value and
    // columns 4 to 9 also writing HorizontalAlignment 4.
    const ReplyFrame reply = encode_record_reply(typical_record());
    ASSERT_TRUE(write_record_row(0, reply, unit(0)));
    EXPECT_THAT(
        excel.described(),
        ElementsAre(
            "Worksheet.Cells(3,2)", "Cell(3,2).Value = 1 : int32", "Worksheet.Cells(3,3)",
            "Cell(3,3).Value = \"2020/4/7\" : text", "Worksheet.Cells(3,4)",
            "Cell(3,4).Value = \"1:07PM\" : text", "Cell(3,4).HorizontalAlignment = 4 : int32",
            "Worksheet.Cells(3,5)", "Cell(3,5).Value = \"0x0102\" : text",
            "Cell(3,5).HorizontalAlignment = 4 : int32", "Worksheet.Cells(3,6)",
            "Cell(3,6).NumberFormatLocal = \"0.0\" : text", "Cell(3,6).Value = \"36.5\" : text",
            "Cell(3,6).HorizontalAlignment = 4 : int32", "Worksheet.Cells(3,7)",
            "Cell(3,7).NumberFormatLocal = \"0.0\" : text", "Cell(3,7).Value = \"37.0\" : text",
            "Cell(3,7).HorizontalAlignment = 4 : int32", "Worksheet.Cells(3,8)",
            "Cell(3,8).NumberFormatLocal = \"0.0\" : text", "Cell(3,8).Value = \"- 0.4\" : text",
            "Cell(3,8).HorizontalAlignment = 4 : int32", "Worksheet.Cells(3,9)",
            "Cell(3,9).NumberFormatLocal = \"@\" : text",
            "Cell(3,9).Value = \"000AFF102030405B\" : text",
            "Cell(3,9).HorizontalAlignment = 4 : int32"));
    EXPECT_EQ(sheetRow, 4);

    excel.clear();
    // The Index cell shows the record index plus one, 41 becoming 42, while the row comes from
    // sheetRow, not from the index.
    ASSERT_TRUE(write_record_row(41, reply, unit(0)));
    ASSERT_GE(excel.calls().size(), 2u);
    EXPECT_EQ(excel.described()[0], "Worksheet.Cells(4,2)");
    EXPECT_EQ(excel.described()[1], "Cell(4,2).Value = 42 : int32");
    EXPECT_EQ(sheetRow, 5);
}

TEST_F(ExcelExport, FahrenheitIsReadAnewRightAfterEachTemperatureLookup) {
    started();
    std::vector<std::size_t> readAt; // number of calls logged when the unit was read
    // Logging the call count at each read shows the unit is consulted per temperature cell, not
    // once per row.
    const UnitIndexSource fahrenheit = [&] {
        readAt.push_back(excel.calls().size());
        return 1;
    };
    RecordFields fields = typical_record();
    fields.difference = -123;
    ASSERT_TRUE(write_record_row(0, encode_record_reply(fields), fahrenheit));

    const std::vector<std::string> calls = excel.described();
    // One past a line's position equals the call count just after it was logged; 0 means the line
    // is absent.
    auto position_after = [&](const std::string& line) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == line) {
                return i + 1;
            }
        }
        return std::size_t{0};
    };
    // Each of the three temperature columns reads the unit right after its cell lookup, before its
    // format and value writes.
    EXPECT_THAT(readAt, ElementsAre(position_after("Worksheet.Cells(3,6)"),
                                    position_after("Worksheet.Cells(3,7)"),
                                    position_after("Worksheet.Cells(3,8)")));
    ASSERT_GE(calls.size(), 21u);
    // Positions 12, 16 and 20 are the value writes of columns 6, 7 and 8; column 6, for instance,
    // is lookup 10, format 11, value 12.
    EXPECT_EQ(calls[12], "Cell(3,6).Value = \"97.8\" : text");
    EXPECT_EQ(calls[16], "Cell(3,7).Value = \"98.6\" : text");
    EXPECT_EQ(calls[20], "Cell(3,8).Value = \"- 2.2\" : text");
}

TEST_F(ExcelExport, FailedCallLeavesTheRowHalfWrittenAndTheRowCounterWhereItWas) {
    const ReplyFrame reply = encode_record_reply(typical_record());
    // Call 1 is the first lookup, 2 the first write, 13 the value write of column 6 and 26 the
    // last alignment write. The log always ends at the failed call, and sheetRow only advances
    // after a full row.
    for (int k : {1, 2, 13, 26}) {
        SCOPED_TRACE("call " + std::to_string(k) + " fails");
        started();
        excel.fail_at_call(k);
        EXPECT_FALSE(write_record_row(0, reply, unit(0)));
        EXPECT_EQ(sheetRow, FIRST_RECORD_ROW);
        ASSERT_EQ(excel.calls().size(), static_cast<std::size_t>(k));
        EXPECT_TRUE(excel.calls().back().failed);
    }
}

TEST_F(ExcelExport, RowWriterCatchesErrorsOfEveryKind) {
    const ReplyFrame reply = encode_record_reply(typical_record());
    started();
    // Three failure sources follow: the provider raising, the unit source throwing a standard
    // exception rather than an automation error, and released references; each yields false.
    excel.fail_every_call();
    EXPECT_FALSE(write_record_row(0, reply, unit(0)));

    excel.stop_failing();
    const UnitIndexSource broken = []() -> int { throw std::runtime_error("no unit list"); };
    EXPECT_FALSE(write_record_row(0, reply, broken));

    release_excel_refs();
    EXPECT_FALSE(write_record_row(0, reply, unit(0)));
    EXPECT_EQ(sheetRow, FIRST_RECORD_ROW);
}

TEST_F(ExcelExport, ShowWorkbookMakesTheApplicationVisibleAndKeepsTheReferences) {
    started();
    show_workbook();
    // Showing is a single Visible write, and the references stay so the workbook remains usable.
    EXPECT_THAT(excel.described(), ElementsAre("Application.Visible = true : bool"));
    EXPECT_FALSE(excelRefs.worksheet.empty());
}

TEST_F(ExcelExport, EndOnFailureQuitsWithoutAlertsAndReleasesEveryReferenceEvenWhenACallRaises) {
    struct EndCase {
        int failingCall; // 0: none
        std::vector<std::string> calls;
    };
    // "!failed" marks a call the provider failed: a failing DisplayAlerts write stops before Quit,
    // while a failing Quit raises after both calls.
    const EndCase cases[] = {
        {0, {"Application.DisplayAlerts = false : bool", "Application.Quit()"}},
        {1, {"Application.DisplayAlerts = false : bool !failed"}},
        {2, {"Application.DisplayAlerts = false : bool", "Application.Quit() !failed"}},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE("failing call " + std::to_string(c.failingCall));
        started();
        write_header_row(unit(0));
        excel.clear();
        if (c.failingCall != 0) {
            excel.fail_at_call(c.failingCall);
            EXPECT_THROW(end_workbook_on_failure(), automation::Error);
        } else {
            end_workbook_on_failure();
        }
        EXPECT_THAT(excel.described(), ElementsAreArray(c.calls));
        // Whether the calls succeed or raise, every reference ends released.
        EXPECT_TRUE(all_refs_empty());
    }
}

TEST_F(ExcelExport, EndOnFailureOfAGoneApplicationRaises) {
    started();
    // With every call failing, the first DisplayAlerts write raises, yet the references are still
    // dropped.
    excel.fail_every_call();
    EXPECT_THROW(end_workbook_on_failure(), automation::Error);
    EXPECT_TRUE(all_refs_empty());
    // Nothing is left to close a second time.
    EXPECT_THROW(end_workbook_on_failure(), automation::Error);
}

} // namespace

namespace {

// The rows of the README's column table: letter and heading.
std::vector<std::pair<std::string, std::string>> readme_columns() {
    // An unreadable README yields no rows, which then fails the comparison.
    std::ifstream in(KX_README);
    std::vector<std::pair<std::string, std::string>> rows;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) {
            // Any "## " heading switches the section, so only rows under the column-meaning
            // heading are kept.
            inSection = line == "## What the columns mean";
            continue;
        }
        // "| B | Index | ... |"
        if (!inSection || !line.starts_with("| ") || line.size() < 5 || line[3] != ' ' ||
            line[2] < 'A' || line[2] > 'Z') {
            continue;
        }
        // For "| B | Index | ... |" the letter is character 2, and the heading runs from character
        // 6 to the " |" found from position 5, giving "Index".
        const std::size_t end = line.find(" |", 5);
        rows.emplace_back(line.substr(2, 1), line.substr(6, end - 6));
    }
    return rows;
}

// The README's table of columns is the header row the program writes, cell
// for cell; column A and row 1 stay empty, as it says.
TEST_F(ExcelExport, ReadmeColumnTableIsTheHeaderRowWritten) {
    // The record row is written too, so the row-1 and column-1 checks below cover its cells; only
    // row-2 value writes are collected as headings.
    started();
    write_header_row(unit(0));
    ASSERT_TRUE(write_record_row(0, encode_record_reply(typical_record()), unit(0)));
    std::vector<std::pair<std::string, std::string>> written;
    for (const std::string& call : excel.described()) {
        // Cell(2,c).Value = "..." : text
        if (call.starts_with("Cell(2,") && call.find(").Value = \"") != std::string::npos) {
            const std::size_t comma = call.find(',');
            // stoi reads the digits after the comma and stops at ")", and column c becomes letter
            // 'A' + c - 1, so 2 gives B.
            const int column = std::stoi(call.substr(comma + 1));
            const std::size_t quote = call.find('"');
            written.emplace_back(std::string(1, static_cast<char>('A' + column - 1)),
                                 call.substr(quote + 1, call.rfind('"') - quote - 1));
        }
        // No cell lookup may reach row 1, and no call may name column 1.
        EXPECT_FALSE(call.starts_with("Worksheet.Cells(1,")) << call;
        EXPECT_EQ(call.find(",1)"), std::string::npos) << call;
    }
    // One heading per written column, B to I.
    ASSERT_EQ(written.size(), 8u);
    EXPECT_EQ(readme_columns(), written);
}

} // namespace
