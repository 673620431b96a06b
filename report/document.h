// A document as the report writer lays it out: what every page carries (the
// number, the page count, the footer), then blocks in order (fields,
// paragraphs, one table) that are put on pages as they fit. The
// certificate and the read report are made into one of these; the PDF
// writer knows nothing of either.
#pragma once

// Private to report/ and its tests; the rest of the program goes through the
// folder's other headers.
#if !defined(KX_INSIDE_REPORT) && !defined(KX_WHITE_BOX)
#error "report/document.h is private to report/"
#endif

#include <string>
#include <vector>

#include "report/report.h"

namespace report {

struct Column {
    std::string heading;
    double weight;   // its share of the page's width
    bool alignRight; // numbers
};

struct Block {
    enum class Kind {
        Title,     // the document's title, large
        Heading,   // a section's heading; kept with what follows
        Field,     // a label and its value (which may be empty)
        Paragraph, // text over the whole width
        Signature, // "Authorised by": name, date and signature left blank
        TableHead, // the table's headings, again on every page it goes on to
        Row,       // one row of the table
        EndMark,   // after the last row
    };
    Kind kind = Kind::Paragraph;
    std::string text;               // title, heading, label, paragraph, end mark
    std::string value;              // a field's value
    std::vector<std::string> cells; // a row's texts, one per column
    int strongCell = -1;            // a row's cell set in bold (a failed verdict)
};

struct Document {
    std::string title;               // PDF metadata
    std::string creator;             // PDF metadata
    std::string keywords;            // PDF metadata
    std::string headerLeft;          // every page, top left (the laboratory)
    std::string numberText;          // every page, top right ("Certificate No. C-0001")
    std::vector<std::string> footer; // every page, bottom left
    std::vector<Column> columns;
    std::vector<Block> blocks;
};

// The document as a PDF; empty with `error` set when Cairo failed.
std::string render_pdf(const Document& document, Paper paper, std::string& error);

} // namespace report
