/*
 * Checks automation calls against a fixed table of the object model's members before any object
 * sees them. ModelObject::get, put and call first run before_call. They then reject a name the
 * table lacks for the object's kind and operation, check the argument count of a get, and only
 * then hand over to the virtual do_get, do_put or do_call. The base versions of those raise the
 * unknown-name error. The free helpers convert values and check limits, each raising
 * automation::Error through fail with the text its check names.
 */
#include "spreadsheet/automation/object_model.h"

#include <array>

namespace model {

namespace {

struct Member {
    Kind kind;
    Op op;
    std::string_view name;
    std::size_t args; // integer arguments of a property get
};

// Only the members listed here are accepted. A name absent for a kind and operation fails before
// any do_ method runs, even if a subclass handles it.
constexpr std::array<Member, 15> MEMBERS = {{
    {Kind::Application, Op::Put, "Visible", 0},
    {Kind::Application, Op::Put, "DisplayAlerts", 0},
    {Kind::Application, Op::Get, "Workbooks", 0},
    {Kind::Application, Op::Call, "Quit", 0},
    {Kind::Workbooks, Op::Call, "Add", 0},
    {Kind::Workbook, Op::Get, "Worksheets", 0},
    {Kind::Worksheets, Op::Get, "Item", 1},
    {Kind::Worksheet, Op::Get, "Columns", 1},
    {Kind::Worksheet, Op::Get, "Cells", 2},
    {Kind::Column, Op::Put, "ColumnWidth", 0},
    {Kind::Cell, Op::Put, "Value", 0},
    {Kind::Cell, Op::Put, "HorizontalAlignment", 0},
    {Kind::Cell, Op::Put, "NumberFormatLocal", 0},
    {Kind::Cell, Op::Get, "Font", 0},
    {Kind::Font, Op::Put, "Bold", 0},
}};

const Member* find_member(Kind kind, Op op, std::string_view name) {
    for (const Member& m : MEMBERS) {
        if (m.kind == kind && m.op == op && m.name == name) {
            return &m;
        }
    }
    return nullptr;
}

[[noreturn]] void fail(const char* text) {
    throw automation::Error(text);
}

} // namespace

// A value outside the listed enumerators falls through to "Object".
const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::Application:
        return "Application";
    case Kind::Workbooks:
        return "Workbooks";
    case Kind::Workbook:
        return "Workbook";
    case Kind::Worksheets:
        return "Worksheets";
    case Kind::Worksheet:
        return "Worksheet";
    case Kind::Column:
        return "Column";
    case Kind::Cell:
        return "Cell";
    case Kind::Font:
        return "Font";
    }
    return "Object";
}

bool has_member(Kind kind, Op op, std::string_view member) {
    return find_member(kind, op, member) != nullptr;
}

// Gives 0 for a name with no get entry. get consults it only after has_member has found the entry.
std::size_t argument_count(Kind kind, std::string_view member) {
    const Member* m = find_member(kind, Op::Get, member);
    return m ? m->args : 0;
}

// Left, center and right each accept two codes. Any value not listed fails with BAD_ALIGNMENT, and
// fail never returns, so no return is needed after the switch.
Align alignment(std::int32_t value) {
    switch (value) {
    case ALIGN_GENERAL:
        return Align::General;
    case ALIGN_LEFT:
    case ALIGN_LEFT_CONST:
        return Align::Left;
    case ALIGN_CENTER:
    case ALIGN_CENTER_CONST:
        return Align::Center;
    case ALIGN_RIGHT:
    case ALIGN_RIGHT_CONST:
        return Align::Right;
    case ALIGN_FILL:
        return Align::Fill;
    case ALIGN_JUSTIFY:
        return Align::Justify;
    case ALIGN_CENTER_ACROSS:
        return Align::CenterAcross;
    default:
        fail(BAD_ALIGNMENT);
    }
}

// Takes only the bool alternative: an integer 1 or the text "true" is a type mismatch, and as_int
// and as_text are just as strict.
bool as_bool(const automation::Value& value) {
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b;
    }
    fail(TYPE_MISMATCH);
}

std::int32_t as_int(const automation::Value& value) {
    if (const auto* i = std::get_if<std::int32_t>(&value)) {
        return *i;
    }
    fail(TYPE_MISMATCH);
}

const std::string& as_text(const automation::Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    fail(TYPE_MISMATCH);
}

// The count must match exactly, so Cells with one argument fails as well as Cells with three.
void expect_args(std::span<const std::int32_t> args, std::size_t count) {
    if (args.size() != count) {
        fail(WRONG_ARGUMENT_COUNT);
    }
}

// Rows and columns count from 1, and both bounds are inclusive.
void check_position(std::int32_t row, std::int32_t column) {
    if (row < 1 || row > MAX_ROW || column < 1 || column > MAX_COLUMN) {
        fail(OUTSIDE_SHEET);
    }
}

// A width of 0 is allowed; a negative width or one past MAX_COLUMN_WIDTH fails.
void check_column_width(std::int32_t width) {
    if (width < 0 || width > MAX_COLUMN_WIDTH) {
        fail(BAD_COLUMN_WIDTH);
    }
}

void check_text_length(const std::string& text) {
    std::size_t chars = 0;
    for (unsigned char c : text) {
        // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é", the bytes C3 A9,
        // counts as one character.
        chars += (c & 0xC0) != 0x80;
    }
    if (chars > MAX_TEXT_CHARS) {
        fail(TEXT_TOO_LONG);
    }
}

automation::Value ModelObject::get(const std::string& member, std::span<const std::int32_t> args) {
    // before_call runs first, even for a call that is then rejected as unknown.
    before_call();
    if (!has_member(kind_, Op::Get, member)) {
        fail(UNKNOWN_NAME);
    }
    expect_args(args, argument_count(kind_, member));
    return do_get(member, args);
}

void ModelObject::put(const std::string& member, const automation::Value& value) {
    before_call();
    if (!has_member(kind_, Op::Put, member)) {
        fail(UNKNOWN_NAME);
    }
    do_put(member, value);
}

automation::Value ModelObject::call(const std::string& member) {
    before_call();
    if (!has_member(kind_, Op::Call, member)) {
        fail(UNKNOWN_NAME);
    }
    return do_call(member);
}

// A subclass overrides only the operations its kind supports; the members it leaves out fail here
// with the unknown-name error.
automation::Value ModelObject::do_get(const std::string&, std::span<const std::int32_t>) {
    fail(UNKNOWN_NAME);
}

void ModelObject::do_put(const std::string&, const automation::Value&) {
    fail(UNKNOWN_NAME);
}

automation::Value ModelObject::do_call(const std::string&) {
    fail(UNKNOWN_NAME);
}

} // namespace model
