// The spreadsheet's object model as the export speaks it: the kinds of
// object, their members, the sheet's limits, the alignment constants, the
// value conversions and the error texts. Every provider (and the tests'
// recording provider) builds its objects on ModelObject, so that the same
// misuse fails with the same text whichever provider is behind it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "spreadsheet/automation/automation.h"

namespace model {

enum class Kind { Application, Workbooks, Workbook, Worksheets, Worksheet, Column, Cell, Font };

enum class Op { Get, Put, Call };

// "Application", "Cell", ...
const char* kind_name(Kind kind);

// True when `kind` answers `op` on `member`:
//   Application: put Visible, DisplayAlerts (bool); get Workbooks; call Quit
//   Workbooks:   call Add
//   Workbook:    get Worksheets
//   Worksheets:  get Item(index)
//   Worksheet:   get Columns(column), Cells(row, column)
//   Column:      put ColumnWidth (int, 0..255 characters)
//   Cell:        put Value (bool, int or text), HorizontalAlignment (int),
//                NumberFormatLocal (text); get Font
//   Font:        put Bold (bool)
bool has_member(Kind kind, Op op, std::string_view member);
// The number of integer arguments a property get takes.
std::size_t argument_count(Kind kind, std::string_view member);

// The sheet's limits.
inline constexpr std::int32_t MAX_ROW = 1048576;
inline constexpr std::int32_t MAX_COLUMN = 16384;
inline constexpr std::int32_t MAX_COLUMN_WIDTH = 255;
inline constexpr std::size_t MAX_TEXT_CHARS = 32767;

// HorizontalAlignment values, with the named constants the object model
// also accepts for left, centre and right.
enum class Align { General, Left, Center, Right, Fill, Justify, CenterAcross };
inline constexpr std::int32_t ALIGN_GENERAL = 1;
inline constexpr std::int32_t ALIGN_LEFT = 2;
inline constexpr std::int32_t ALIGN_CENTER = 3;
inline constexpr std::int32_t ALIGN_RIGHT = 4;
inline constexpr std::int32_t ALIGN_FILL = 5;
inline constexpr std::int32_t ALIGN_JUSTIFY = 6;
inline constexpr std::int32_t ALIGN_CENTER_ACROSS = 7;
inline constexpr std::int32_t ALIGN_LEFT_CONST = -4131;
inline constexpr std::int32_t ALIGN_CENTER_CONST = -4108;
inline constexpr std::int32_t ALIGN_RIGHT_CONST = -4152;
// Raises BAD_ALIGNMENT for any other value.
Align alignment(std::int32_t value);

// Error texts.
inline constexpr const char* UNKNOWN_NAME = automation::UNKNOWN_NAME;
inline constexpr const char* TYPE_MISMATCH = "Type mismatch.";
inline constexpr const char* WRONG_ARGUMENT_COUNT = "Wrong number of arguments.";
inline constexpr const char* OUTSIDE_SHEET = "Application-defined or object-defined error.";
inline constexpr const char* NO_SUCH_SHEET = "Subscript out of range.";
inline constexpr const char* BAD_COLUMN_WIDTH =
    "Unable to set the ColumnWidth property of the Range class.";
inline constexpr const char* BAD_ALIGNMENT =
    "Unable to set the HorizontalAlignment property of the Range class.";
inline constexpr const char* TEXT_TOO_LONG = "A cell holds at most 32767 characters.";
inline constexpr const char* APPLICATION_QUIT = "The spreadsheet application has quit.";

// Value conversions; each raises TYPE_MISMATCH for a value of another type.
bool as_bool(const automation::Value& value);
std::int32_t as_int(const automation::Value& value);
const std::string& as_text(const automation::Value& value);
// Raises WRONG_ARGUMENT_COUNT unless `args` has `count` values.
void expect_args(std::span<const std::int32_t> args, std::size_t count);
// Raises OUTSIDE_SHEET for a row or column past the sheet's edges.
void check_position(std::int32_t row, std::int32_t column);
// Raises BAD_COLUMN_WIDTH outside 0..255.
void check_column_width(std::int32_t width);
// Raises TEXT_TOO_LONG for a text of more than 32767 characters (UTF-8).
void check_text_length(const std::string& text);

// An object of the model: checks every call against its kind's members and
// argument counts before the provider sees it, so that a provider's own
// handlers only ever get known members with the right number of arguments.
class ModelObject : public automation::Dispatch {
  public:
    explicit ModelObject(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    automation::Value get(const std::string& member, std::span<const std::int32_t> args) final;
    void put(const std::string& member, const automation::Value& value) final;
    automation::Value call(const std::string& member) final;

  protected:
    // Called for known members only; the defaults raise UNKNOWN_NAME.
    virtual automation::Value do_get(const std::string& member, std::span<const std::int32_t> args);
    virtual void do_put(const std::string& member, const automation::Value& value);
    virtual automation::Value do_call(const std::string& member);
    // Runs before every call, known or not (a provider checks here that its
    // application is still there); the default does nothing.
    virtual void before_call() {}

  private:
    Kind kind_;
};

} // namespace model
