/*
 * Walks a text one UTF-8 sequence at a time, with sequence_length() deciding where each sequence
 * starts and ends, and turns the result into a yes or no (is_utf8), the first fault (text_fault),
 * a rendering a terminal can show (shown_text) or a copy with bad bytes replaced (valid_utf8). A
 * byte that starts no valid sequence is always passed over one byte at a time, so a broken lead
 * byte does not swallow the bytes after it. No state is kept between calls.
 */
#include "protocol/shown_text.h"

#include <cstdint>

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 when the byte
// there starts none.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    // C0 and C1 are left out as lead bytes because they could only start overlong two-byte forms,
    // and F5 and above would encode values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as invalid, so no byte past the end is
    // read.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    // The lead range has already refused overlong two-byte forms; here E0 80 80 and F0 80 80 80,
    // which decode below their length's minimum, are caught.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

// U+0080..U+009F, the C1 controls: C2 80 to C2 9F.
bool c1_control(std::string_view text, std::size_t at, std::size_t length) {
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

bool c0_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char HEX[] = "0123456789abcdef";
    out += prefix;
    // Writes `digits` hex digits, most significant first: the value 0x9B with 4 digits gives
    // "009b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += HEX[(value >> shift) & 0xFu];
    }
}

} // namespace

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        // Only the bad byte is used up, so the next byte gets its own chance to start a sequence:
        // FF 41 is shown as "\xffA".
        if (length == 0) {
            append_hex(out, "\\x", c, 2);
            i += 1;
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c0_control(c)) {
            append_hex(out, "\\x", c, 2);
        } else if (c1_control(text, i, length)) {
            append_hex(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string text_fault(std::string_view text, bool lineBreaks) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        // For an invalid start only that one byte goes into the message, not the bytes after it.
        const std::string_view shown = text.substr(i, length == 0 ? 1 : length);
        if (length == 0) {
            return "holds bytes that are not UTF-8 (" + shown_text(shown) + ")";
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // With lineBreaks only LF is let through; CR and tab are still faults.
        if ((c0_control(c) && !(lineBreaks && c == '\n')) || c1_control(text, i, length)) {
            return "holds a control character (" + shown_text(shown) + ")";
        }
        i += length;
    }
    return {};
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            // Each bad byte becomes its own U+FFFD, so two stray bytes give two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}
