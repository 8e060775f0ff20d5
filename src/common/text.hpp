// SPDX-License-Identifier: Apache-2.0
#pragma once
// Text helpers shared by every command: UTF-8 walking, quoting, padding, case-blind
// comparison and white space, all by Unicode's rules.

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

// One step of a UTF-8 walk: the code point at s[at] and its length in bytes. A byte that
// does not start a valid, shortest-form sequence gives codePoint -1 and length 1.
struct Utf8Step {
    int32_t codePoint;
    size_t length;
};
Utf8Step utf8At(std::string_view s, size_t at);

// Appends code point `cp` (a scalar value: not a surrogate, at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, int32_t cp);

// Each byte that is not part of valid UTF-8 becomes one U+FFFD.
std::string validUtf8(std::string_view s);

// The text between double quotes, with \" and \\ escaped and every control or
// non-printable character (and every invalid byte) written as a backslash escape.
std::string quote(std::string_view s);

// Like quote, without the quotes and without escaping " and \: for showing text from
// outside (a relay's error code, a parser's message) without letting it steer a terminal.
std::string printable(std::string_view s);

// Left-aligned in a field of `width` code points; a longer text is returned whole.
std::string padRight(std::string_view s, size_t width);

// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b);

// Unicode White_Space removed from both ends.
std::string_view trimSpace(std::string_view s);

} // namespace nimbrel
