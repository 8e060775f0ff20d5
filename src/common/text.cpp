// SPDX-License-Identifier: Apache-2.0
#include "common/text.hpp"

#include "common/unicode.hpp"

namespace nimbrel {
namespace {

const char hexDigits[] = "0123456789abcdef";

// Writes the low `digits` nibbles of value, most significant first: 0x2028 with 4 digits takes
// shifts 12, 8, 4 and 0 and gives "2028". Bits above that width are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigits[(value >> shift) & 0xF];
}

// ASCII is printable only from space to tilde. Beyond ASCII a code point passes when its category
// is a letter, mark, number, punctuation or symbol, so U+00A0, U+2028, format, private-use and
// unassigned code points are all escaped.
bool isPrintable(int32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    using namespace unicode;
    return (generalCategoryMask(cp) &
            (letterMask | markMask | numberMask | punctuationMask | symbolMask)) != 0;
}

std::string escapeText(std::string_view s, bool quoted) {
    std::string out;
    // Room for the text and both quotes; escapes grow it past this.
    out.reserve(s.size() + 2);
    if (quoted) out += '"';
    for (size_t at = 0; at < s.size();) {
        auto [cp, len] = utf8At(s, at);
        // An invalid byte is written by its own value, so 0xFF gives \xff, and the walk resumes at
        // the very next byte.
        if (cp < 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[at]), 2);
        } else if (quoted && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (isPrintable(cp)) {
            out.append(s.substr(at, len));
        } else {
            switch (cp) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x80) {
                    out += "\\x";
                    appendHex(out, static_cast<uint32_t>(cp), 2);
                } else if (cp < 0x10000) {
                    out += "\\u";
                    appendHex(out, static_cast<uint32_t>(cp), 4);
                } else {
                    out += "\\U";
                    appendHex(out, static_cast<uint32_t>(cp), 8);
                }
            }
        }
        at += len;
    }
    if (quoted) out += '"';
    return out;
}

} // namespace

Utf8Step utf8At(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1};
    size_t need;
    int32_t cp;
    int32_t min;
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass U+10FFFF;
    // these, like stray continuation bytes, fall to the -1 case.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {-1, 1};
    }
    // All continuation bytes must lie inside s; a sequence cut off at the end is invalid one byte
    // at a time.
    if (at + need >= s.size()) return {-1, 1};
    for (size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone cannot catch these: E0 80 80 decodes to 0, below min 0x800; F4 90 80 80
    // goes past U+10FFFF; ED A0 80 is the surrogate U+D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, need + 1};
}

// Example: U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
void appendUtf8(std::string& out, int32_t cp) {
    const auto byte = [&](int32_t b) { out += static_cast<char>(b); };
    if (cp < 0x80) {
        byte(cp);
    } else if (cp < 0x800) {
        byte(0xC0 | cp >> 6);
        byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        byte(0xE0 | cp >> 12);
        byte(0x80 | (cp >> 6 & 0x3F));
        byte(0x80 | (cp & 0x3F));
    } else {
        byte(0xF0 | cp >> 18);
        byte(0x80 | (cp >> 12 & 0x3F));
        byte(0x80 | (cp >> 6 & 0x3F));
        byte(0x80 | (cp & 0x3F));
    }
}

std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        auto [cp, len] = utf8At(s, at);
        if (cp < 0) {
            // One U+FFFD, encoded as EF BF BD, for each invalid byte, since utf8At steps just one
            // byte past it.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(at, len));
        }
        at += len;
    }
    return out;
}

std::string quote(std::string_view s) {
    return escapeText(s, true);
}

std::string printable(std::string_view s) {
    return escapeText(s, false);
}

std::string padRight(std::string_view s, size_t width) {
    size_t count = 0;
    // Counts code points as utf8At steps them, an invalid byte as one. Wide or combining
    // characters also count as one, so this is not display width.
    for (size_t at = 0; at < s.size(); at += utf8At(s, at).length)
        ++count;
    std::string out(s);
    // A text already at or past width comes back unchanged, never cut.
    if (count < width) out.append(width - count, ' ');
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Two ASCII characters fold alike only as ASCII letters do: the other code points
        // that fold to an ASCII letter (the Kelvin sign, the long s) are not ASCII. Member
        // names are nearly always ASCII, and the tables cost far more.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[j]);
        if (x < 0x80 && y < 0x80) {
            const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            if (lower(x) != lower(y)) return false;
            ++i;
            ++j;
            continue;
        }
        // A mixed pair, one ASCII and one not, lands here too, so "k" still matches the Kelvin
        // sign U+212A through simpleFold.
        auto ca = utf8At(a, i);
        auto cb = utf8At(b, j);
        if (ca.codePoint < 0 || cb.codePoint < 0) {
            // Invalid bytes match only the same byte.
            if (ca.codePoint != cb.codePoint || a[i] != b[j]) return false;
        } else if (ca.codePoint != cb.codePoint &&
                   unicode::simpleFold(ca.codePoint) != unicode::simpleFold(cb.codePoint)) {
            return false;
        }
        i += ca.length;
        j += cb.length;
    }
    // Both texts must run out together: "ab" against "abc" leaves j short and fails.
    return i == a.size() && j == b.size();
}

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        auto [cp, len] = utf8At(s, start);
        // An invalid byte ends the trim, as it is not white space.
        if (cp < 0 || !unicode::isWhiteSpace(cp)) break;
        start += len;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        size_t back = end - 1;
        // Steps over at most three continuation bytes, the most a sequence holds, and never back
        // past start.
        while (back > start && end - back < 4 &&
               (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80)
            --back;
        auto [cp, len] = utf8At(s, back);
        // If the sequence found does not end exactly at end (a stray continuation byte), the last
        // byte counts as invalid and trimming stops.
        if (back + len != end) {
            back = end - 1;
            cp = -1;
        }
        if (cp < 0 || !unicode::isWhiteSpace(cp)) break;
        end = back;
    }
    // All-space input leaves end equal to start and gives an empty view. The result points into s.
    return s.substr(start, end - start);
}

} // namespace nimbrel
