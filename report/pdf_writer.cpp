// Lays a document out on pages and draws it on Cairo's PDF surface. Every
// text goes through Pango (plain text, never markup), so any character a
// user typed into a setting is drawn as it is, and Cairo embeds the subset
// of each font it used, with the text extractable.
#include "report/document.h"

#include <algorithm>
#include <cairo-pdf.h>
#include <cairo.h>
#include <memory>
#include <pango/pangocairo.h>

namespace report {
namespace {

// Sizes in points (1/72 inch).
constexpr double A4_WIDTH = 595.2756;
constexpr double A4_HEIGHT = 841.8898;
constexpr double LETTER_WIDTH = 612.0;
constexpr double LETTER_HEIGHT = 792.0;
constexpr double MARGIN_SIDE = 50.0;
constexpr double MARGIN_TOP = 36.0;
constexpr double MARGIN_BOTTOM = 36.0;
constexpr double HEADER_SPACE = 30.0; // the header line, its rule and a gap
constexpr double FOOTER_SPACE = 34.0; // a gap, the rule and the footer lines
constexpr double LABEL_WIDTH = 150.0; // a field's label
constexpr double CELL_PAD = 2.5;
constexpr double FIELD_GAP = 2.0;
constexpr double HEADING_GAP = 10.0; // above a heading
constexpr double SIGNATURE_HEIGHT = 46.0;

const char* const FAMILY = "DejaVu Sans";

// Each Style value indexes fonts_, so the eight values must stay in step with the size of fonts_
// and with the constructor that fills it.
enum class Style { Title, Heading, Body, Label, Small, Cell, CellStrong, End };

// Lets the Font handle free its Pango description, so fonts_ owns all eight descriptions and
// releases them with the Writer.
struct FontDeleter {
    void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
using Font = std::unique_ptr<PangoFontDescription, FontDeleter>;

// The size is absolute, in device units, which are points on a PDF surface, scaled to Pango units;
// for example, 9 points becomes 9 × PANGO_SCALE (1024) = 9216.
Font make_font(double points, bool bold) {
    Font font(pango_font_description_new());
    pango_font_description_set_family(font.get(), FAMILY);
    pango_font_description_set_weight(font.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font.get(), points * PANGO_SCALE);
    return font;
}

struct Page {
    double width;
    double height;
};

// Any value other than Letter gives A4.
Page page_of(Paper paper) {
    return paper == Paper::Letter ? Page{LETTER_WIDTH, LETTER_HEIGHT} : Page{A4_WIDTH, A4_HEIGHT};
}

// A setting typed in another encoding is drawn with U+FFFD where its bytes
// are not UTF-8, rather than refused.
std::string valid_utf8(const std::string& text) {
    // Text that already validates is returned as it is; only invalid text goes through
    // g_utf8_make_valid, whose GLib-allocated result is copied into the string and then released
    // with g_free.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return text;
    }
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// Cairo's write callback: `closure` is the string in render_pdf, so each chunk Cairo emits is
// appended in order. It always reports success, so a failed document can only come from Cairo's
// own status.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

class Writer {
  public:
    // cr_ is declared before layout_, so the context exists when the layout is created for it.
    Writer(const Document& document, Page page, cairo_surface_t* surface)
        : doc_(document), page_(page), cr_(cairo_create(surface)),
          layout_(pango_cairo_create_layout(cr_)) {
        fonts_[static_cast<int>(Style::Title)] = make_font(18, true);
        fonts_[static_cast<int>(Style::Heading)] = make_font(11, true);
        fonts_[static_cast<int>(Style::Body)] = make_font(9, false);
        fonts_[static_cast<int>(Style::Label)] = make_font(9, true);
        fonts_[static_cast<int>(Style::Small)] = make_font(7, false);
        fonts_[static_cast<int>(Style::Cell)] = make_font(7.5, false);
        fonts_[static_cast<int>(Style::CellStrong)] = make_font(7.5, true);
        fonts_[static_cast<int>(Style::End)] = make_font(9, true);
        // Each column gets its weight's share of the content width; for example, weights 1 and 3
        // on A4 (495.28 wide) give widths 123.82 and 371.46, starting at x 50 and 173.82. A zero
        // total divides by 1 instead, so every column is 0 wide.
        double total = 0;
        for (const Column& c : doc_.columns) {
            total += c.weight;
        }
        double x = MARGIN_SIDE;
        for (const Column& c : doc_.columns) {
            const double w = contentWidth() * c.weight / (total > 0 ? total : 1);
            columnX_.push_back(x);
            columnWidth_.push_back(w);
            x += w;
        }
    }
    // Releases in the reverse order of creation: the layout first, then the context.
    ~Writer() {
        g_object_unref(layout_);
        cairo_destroy(cr_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The whole document is paginated before anything is drawn, because each page's "Page n of
    // count" needs the final count.
    void write() {
        paginate();
        const int count = static_cast<int>(pages_.size());
        for (int i = 0; i < count; ++i) {
            drawFrame(i + 1, count);
            for (const Placed& p : pages_[static_cast<std::size_t>(i)]) {
                draw(*p.block, p.y, p.height);
            }
            cairo_show_page(cr_);
        }
    }

    // A Cairo context keeps its first error, so one check after write() covers every drawing call.
    cairo_status_t status() const { return cairo_status(cr_); }

  private:
    // A block's place on its page: `y` is its top and `height` is the value measured in paginate.
    struct Placed {
        const Block* block;
        double y;
        double height;
    };

    double contentWidth() const { return page_.width - 2 * MARGIN_SIDE; }
    double top() const { return MARGIN_TOP + HEADER_SPACE; }
    double bottom() const { return page_.height - MARGIN_BOTTOM - FOOTER_SPACE; }

    // Sets the one layout to `text` in `style`, wrapped at `width`.
    void set(const std::string& raw, Style style, double width,
             PangoAlignment align = PANGO_ALIGN_LEFT) {
        // All drawn and measured text, including the frame's, passes through here, so invalid
        // UTF-8 is replaced in this one place.
        const std::string text = valid_utf8(raw);
        pango_layout_set_font_description(layout_, fonts_[static_cast<int>(style)].get());
        pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
        // Breaks lines at words, and inside a word when that word alone is wider than `width`.
        pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout_, align);
        pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
    }
    // Measures by resetting the one shared layout, so measuring between set() and drawing would
    // replace the text about to be drawn.
    double textHeight(const std::string& text, Style style, double width) {
        set(text, style, width);
        int w = 0;
        int h = 0;
        pango_layout_get_size(layout_, &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }
    void show(const std::string& text, Style style, double x, double y, double width,
              PangoAlignment align = PANGO_ALIGN_LEFT) {
        set(text, style, width, align);
        // The layout's top-left corner goes at (x, y), so `y` is the top of the text, not its
        // baseline.
        cairo_move_to(cr_, x, y);
        pango_cairo_show_layout(cr_, layout_);
    }
    void rule(double x0, double x1, double y, double width, double grey = 0.0) {
        // The save and restore keep the grey source and the line width from carrying over into
        // text drawn later.
        cairo_save(cr_);
        cairo_set_source_rgb(cr_, grey, grey, grey);
        cairo_set_line_width(cr_, width);
        cairo_move_to(cr_, x0, y);
        cairo_line_to(cr_, x1, y);
        cairo_stroke(cr_);
        cairo_restore(cr_);
    }

    // A row is as tall as its tallest cell plus the padding above and below; for example, cells 9
    // and 18 points tall give 18 + 5 = 23. Cells beyond the number of columns are neither measured
    // nor drawn.
    double rowHeight(const Block& b, bool head) {
        double h = 0;
        for (std::size_t i = 0; i < b.cells.size() && i < columnWidth_.size(); ++i) {
            const Style style =
                head || static_cast<int>(i) == b.strongCell ? Style::CellStrong : Style::Cell;
            h = std::max(h, textHeight(b.cells[i], style, columnWidth_[i] - 2 * CELL_PAD));
        }
        return h + 2 * CELL_PAD;
    }

    // Each case must include the same offsets that draw() applies, such as the heading's
    // HEADING_GAP and the end mark's 8 points; if one changes without the other, blocks overlap or
    // leave gaps.
    double height(const Block& b) {
        const double w = contentWidth();
        switch (b.kind) {
        case Block::Kind::Title:
            return textHeight(b.text, Style::Title, w) + 8;
        case Block::Kind::Heading:
            return HEADING_GAP + textHeight(b.text, Style::Heading, w) + 3;
        case Block::Kind::Field:
            // The label wraps within the label column less 6 points, the value within the rest of
            // the width, and the field takes the taller of the two.
            return std::max(textHeight(b.text, Style::Label, LABEL_WIDTH - 6),
                            textHeight(b.value, Style::Body, w - LABEL_WIDTH)) +
                   FIELD_GAP;
        case Block::Kind::Paragraph:
            return textHeight(b.text, Style::Body, w) + 4;
        case Block::Kind::Signature:
            return SIGNATURE_HEIGHT;
        case Block::Kind::TableHead:
            return rowHeight(b, true);
        case Block::Kind::Row:
            return rowHeight(b, false);
        case Block::Kind::EndMark:
            return 8 + textHeight(b.text, Style::End, w);
        }
        // Reached only for a kind outside the enumeration.
        return 0;
    }

    // Blocks go on a page while they fit. A heading goes with the block after
    // it, and the last row with the end mark; a table that goes on to a new
    // page takes its headings along.
    void paginate() {
        // All heights are measured first so that keep-with-next can add the next block's height;
        // `head` ends up as the last TableHead in the list.
        const std::vector<Block>& blocks = doc_.blocks;
        std::vector<double> heights;
        const Block* head = nullptr;
        double headHeight = 0;
        for (const Block& b : blocks) {
            heights.push_back(height(b));
            if (b.kind == Block::Kind::TableHead) {
                head = &b;
                headHeight = heights.back();
            }
        }
        pages_.emplace_back();
        double y = top();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            double need = heights[i];
            // Only the pair is counted: a heading of 25 points before a 14-point field needs 39
            // points left on the page, but a heading before another heading does not also count
            // the block after that.
            const bool keepWithNext =
                i + 1 < blocks.size() &&
                (b.kind == Block::Kind::Heading || b.kind == Block::Kind::TableHead ||
                 (b.kind == Block::Kind::Row && blocks[i + 1].kind == Block::Kind::EndMark));
            if (keepWithNext) {
                need += heights[i + 1];
            }
            // A new page starts only when the current one holds something, so no page is left
            // empty; a block taller than a whole page is placed alone and runs past bottom().
            if (y + need > bottom() && !pages_.back().empty()) {
                pages_.emplace_back();
                y = top();
                // A Row or EndMark that opens a page gets the table head placed above it again, as
                // a second Placed pointing to the same Block; a TableHead that opens a page is
                // placed only once.
                if (head != nullptr &&
                    (b.kind == Block::Kind::Row || b.kind == Block::Kind::EndMark)) {
                    pages_.back().push_back({head, y, headHeight});
                    y += headHeight;
                }
            }
            // Only the block's own height is added; a kept-with-next block's height is counted
            // again when that block's own turn comes.
            pages_.back().push_back({&b, y, heights[i]});
            y += heights[i];
        }
    }

    // The header's left text takes the left 60% of the width, and the number is right-aligned in a
    // box from 40% of the width to the right margin, with a rule 14 points below the top margin.
    // The footer's rule lies 10 points below bottom() (781.89 on A4).
    void drawFrame(int page, int count) {
        const double left = MARGIN_SIDE;
        const double right = page_.width - MARGIN_SIDE;
        const double w = contentWidth();
        show(doc_.headerLeft, Style::Small, left, MARGIN_TOP, w * 0.6);
        show(doc_.numberText, Style::Label, left + w * 0.4, MARGIN_TOP - 1, w * 0.6,
             PANGO_ALIGN_RIGHT);
        rule(left, right, MARGIN_TOP + 14, 0.6);

        const double footerTop = bottom() + 10;
        rule(left, right, footerTop, 0.6);
        double y = footerTop + 3;
        for (const std::string& line : doc_.footer) {
            show(line, Style::Small, left, y, w * 0.75);
            // Each footer line moves down by its own measured height, so a wrapped line pushes the
            // next one down.
            y += textHeight(line, Style::Small, w * 0.75);
        }
        show("Page " + std::to_string(page) + " of " + std::to_string(count), Style::Label,
             left + w * 0.75, footerTop + 3, w * 0.25, PANGO_ALIGN_RIGHT);
    }

    void drawRow(const Block& b, double y, double h, bool head) {
        for (std::size_t i = 0; i < b.cells.size() && i < columnWidth_.size(); ++i) {
            const Style style =
                head || static_cast<int>(i) == b.strongCell ? Style::CellStrong : Style::Cell;
            show(b.cells[i], style, columnX_[i] + CELL_PAD, y + CELL_PAD,
                 columnWidth_[i] - 2 * CELL_PAD,
                 doc_.columns[i].alignRight ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
        }
        // The rule sits at the row's foot: 0.8 points wide and black under the headings, 0.3
        // points wide and 0.6 grey under a row.
        rule(MARGIN_SIDE, page_.width - MARGIN_SIDE, y + h, head ? 0.8 : 0.3, head ? 0.0 : 0.6);
    }

    // `height` is used only by table rows, to place their bottom rule.
    void draw(const Block& b, double y, double height) {
        const double left = MARGIN_SIDE;
        const double w = contentWidth();
        switch (b.kind) {
        case Block::Kind::Title:
            show(b.text, Style::Title, left, y, w);
            break;
        case Block::Kind::Heading:
            show(b.text, Style::Heading, left, y + HEADING_GAP, w);
            break;
        case Block::Kind::Field:
            show(b.text, Style::Label, left, y, LABEL_WIDTH - 6);
            show(b.value, Style::Body, left + LABEL_WIDTH, y, w - LABEL_WIDTH);
            break;
        case Block::Kind::Paragraph:
            show(b.text, Style::Body, left, y, w);
            break;
        case Block::Kind::Signature: {
            show(b.text, Style::Label, left, y + 4, LABEL_WIDTH - 6);
            // Three labelled blanks on one line: name, date, signature.
            const char* const labels[] = {"Name", "Date", "Signature"};
            // The shares add up to 1, so the last blank ends 10 points short of the right margin;
            // each line sits 26 points down, with its caption 29 points down, inside
            // SIGNATURE_HEIGHT.
            const double widths[] = {0.38, 0.22, 0.40};
            double x = left + LABEL_WIDTH;
            const double room = w - LABEL_WIDTH;
            for (int i = 0; i < 3; ++i) {
                const double cw = room * widths[i];
                rule(x, x + cw - 10, y + 26, 0.5);
                show(labels[i], Style::Small, x, y + 29, cw - 10);
                x += cw;
            }
            break;
        }
        case Block::Kind::TableHead:
            drawRow(b, y, height, true);
            break;
        case Block::Kind::Row:
            drawRow(b, y, height, false);
            break;
        case Block::Kind::EndMark:
            // The 8-point offset matches the 8 that height() adds above the end mark.
            show(b.text, Style::End, left, y + 8, w, PANGO_ALIGN_CENTER);
            break;
        }
    }

    // Held by reference, and Placed points into its blocks, so the Document must outlive the
    // Writer.
    const Document& doc_;
    Page page_;
    cairo_t* cr_;
    PangoLayout* layout_;
    Font fonts_[8];
    std::vector<double> columnX_;
    std::vector<double> columnWidth_;
    // One list of placed blocks per page, filled by paginate() and read by write().
    std::vector<std::vector<Placed>> pages_;
};

} // namespace

std::string render_pdf(const Document& document, Paper paper, std::string& error) {
    const Page page = page_of(paper);
    std::string bytes;
    // The whole PDF collects in `bytes` through append_bytes; a surface that failed to be made
    // reports it through cairo_surface_status below.
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(append_bytes, &bytes, page.width, page.height);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE,
                                   valid_utf8(document.title).c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR,
                                   valid_utf8(document.creator).c_str());
    if (!document.keywords.empty()) {
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_KEYWORDS,
                                       valid_utf8(document.keywords).c_str());
    }
    cairo_status_t status = cairo_surface_status(surface);
    if (status == CAIRO_STATUS_SUCCESS) {
        // The Writer lives only inside this block, so its context is destroyed before the surface
        // is finished.
        Writer writer(document, page, surface);
        writer.write();
        status = writer.status();
    }
    // Finishing writes out the rest of the PDF. Its status is read only when drawing succeeded, so
    // the error reported is the first one.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_status(surface);
    }
    // The surface is destroyed on every path; on failure the bytes already written are discarded
    // and an empty string is returned.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("the PDF could not be made: ") + cairo_status_to_string(status);
        return {};
    }
    return bytes;
}

} // namespace report
