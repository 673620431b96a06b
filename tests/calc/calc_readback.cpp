/*
 * Reads back, over a bridge of its own, what the office tied to a cache folder currently holds.
 * read_documents connects over the pipe named by that folder's office identity and walks every
 * open component. It skips any that is not a spreadsheet, and for each spreadsheet it reads the
 * first sheet's cells through read_cell, the column widths, and whether its frame's window is
 * visible. The link is released only after that walk. office_pid looks up the running office for
 * the same identity without opening a bridge.
 */
#include "tests/calc/calc_readback.h"

#include <com/sun/star/awt/XWindow2.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/table/CellContentType.hpp>
#include <com/sun/star/table/CellHoriJustify.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/text/XText.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>

#include "spreadsheet/calc/office_process.h"
#include "spreadsheet/calc/uno_session.h"

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

pid_t office_pid(const std::string& cacheFolder) {
    return calc::find_office(calc::office_identity(cacheFolder)).pid();
}

namespace {

CellState read_cell(const Reference<css::sheet::XSpreadsheet>& sheet,
                    const Reference<css::util::XNumberFormats>& formats, int row, int column) {
    // getCellByPosition takes the column first and counts from 0, while callers pass 1-based row
    // and column; for example, row 3, column 9 becomes position (8, 2).
    auto cell = sheet->getCellByPosition(column - 1, row - 1);
    Reference<css::beans::XPropertySet> props(cell, UNO_QUERY_THROW);
    CellState state;
    // Empty cells and any other content type leave the type at its default of Empty.
    switch (cell->getType()) {
    case css::table::CellContentType_VALUE:
        state.type = CellType::Number;
        break;
    case css::table::CellContentType_TEXT:
        state.type = CellType::Text;
        break;
    case css::table::CellContentType_FORMULA:
        state.type = CellType::Formula;
        break;
    default:
        break;
    }
    // The number and the shown text are read whatever the type, so a text cell still fills number
    // and a number cell fills text with its formatted string.
    state.number = cell->getValue();
    state.text = calc::to_std(Reference<css::text::XText>(cell, UNO_QUERY_THROW)->getString());
    std::int32_t key = 0;
    // NumberFormat is only a key into the document's format table; the format code itself comes
    // from that entry's FormatString.
    props->getPropertyValue("NumberFormat") >>= key;
    rtl::OUString code;
    formats->getByKey(key)->getPropertyValue("FormatString") >>= code;
    state.format = calc::to_std(code);
    float weight = 0;
    props->getPropertyValue("CharWeight") >>= weight;
    // CharWeight follows the UNO font weights, where normal is 100, so bold at 150 or any heavier
    // weight reads as bold.
    state.bold = weight > 100.0f;
    css::table::CellHoriJustify justify{};
    props->getPropertyValue("HoriJustify") >>= justify;
    // Only an explicit RIGHT counts; the standard alignment reads as false even where the office
    // shows numbers on the right.
    state.rightAligned = justify == css::table::CellHoriJustify_RIGHT;
    return state;
}

} // namespace

std::vector<SheetState> read_documents(const std::string& cacheFolder, int rows, int columns) {
    std::vector<SheetState> result;
    calc::OfficeLink link;
    const auto connected = calc::try_connect(calc::office_identity(cacheFolder).pipeName, link);
    // A failed connection returns the empty vector without releasing the link.
    if (connected != calc::ConnectResult::Connected) {
        return result;
    }
    auto components = link.desktop->getComponents()->createEnumeration();
    while (components->hasMoreElements()) {
        // UNO_QUERY leaves the reference empty for components without the spreadsheet interface,
        // so those are skipped instead of throwing.
        Reference<css::sheet::XSpreadsheetDocument> doc(components->nextElement(), UNO_QUERY);
        if (!doc.is()) {
            continue;
        }
        Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
        // Only the first sheet is read.
        Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
        auto formats =
            Reference<css::util::XNumberFormatsSupplier>(doc, UNO_QUERY_THROW)->getNumberFormats();
        SheetState state;
        // Rows form the outer vector, so cells[r-1][c-1] matches SheetState::at.
        for (int r = 1; r <= rows; ++r) {
            state.cells.emplace_back();
            for (int c = 1; c <= columns; ++c) {
                state.cells.back().push_back(read_cell(sheet, formats, r, c));
            }
        }
        auto cols = Reference<css::table::XColumnRowRange>(sheet, UNO_QUERY_THROW)->getColumns();
        for (int c = 1; c <= columns; ++c) {
            Reference<css::beans::XPropertySet> col(cols->getByIndex(c - 1), UNO_QUERY_THROW);
            std::int32_t width = 0;
            col->getPropertyValue("Width") >>= width;
            state.widths.push_back(width);
        }
        Reference<css::frame::XModel> model(doc, UNO_QUERY_THROW);
        Reference<css::awt::XWindow2> window(
            model->getCurrentController()->getFrame()->getContainerWindow(), UNO_QUERY);
        state.visible = window.is() && window->isVisible();
        result.push_back(std::move(state));
    }
    calc::release_link(link);
    return result;
}
