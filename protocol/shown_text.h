// Texts from outside (a user, a file, the history, the lab's server) on
// their way in and on their way out. On the way in a text is checked to be
// UTF-8 and, where it is one line, to hold no control character; on the way
// to a terminal every text goes through shown_text(), so that nothing it
// holds can move the cursor, colour the screen or split a table's row.
#pragma once

#include <string>
#include <string_view>

// True when `text` is UTF-8: no stray or missing continuation bytes, no
// overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text);

// The text as a terminal is to show it: a backslash as "\\", a line break,
// tab and carriage return as "\n", "\t" and "\r", every other control
// character (U+0000..U+001F, U+007F) as "\x1b", one of U+0080..U+009F as
// "\u009b", and each byte that is not part of UTF-8 as "\xff". Every other
// character is itself. The result is UTF-8 and holds no control character.
std::string shown_text(std::string_view text);

// Empty when `text` is UTF-8 without control characters (with
// `lineBreaks`, "\n" is allowed), else what is wrong with it, the first
// bad character shown: "holds bytes that are not UTF-8 (\xff)", "holds a
// control character (\x1b)".
std::string text_fault(std::string_view text, bool lineBreaks = false);

// The text with each byte that is not part of UTF-8 replaced by U+FFFD:
// for a kept text on its way into JSON or CSV, which are UTF-8.
std::string valid_utf8(std::string_view text);
