// SPDX-License-Identifier: Apache-2.0
// The phone's key as the relay handed it over: base64 decoding, the P-256 point check and
// sealing with whatever the configuration holds.
//
// The first input byte picks the mode: even, the rest is the stored key text; odd, the rest
// is the raw point, stored as base64url.

#include "seal_check.hpp"

using namespace nimbrel;
using fuzzcheck::require;

namespace {

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '+' || c == '/';
}

// Text of alphabet characters only decodes exactly when its length allows, and encoding the
// bytes again gives the text back, up to the unused low bits of the last character.
void decodeAlphabetText(const std::string& text) {
    for (char c : text)
        if (!isAlphabet(c)) return;
    auto bytes = b64decode(text);
    if (text.size() % 4 == 1) {
        require(!bytes.has_value(), "one character too many for a byte is refused", text);
        return;
    }
    require(bytes.has_value(), "alphabet text of a possible length decodes", text);
    require(bytes->size() == text.size() * 3 / 4, "three bytes for four characters", text);
    std::string normal = text;
    for (char& c : normal)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    const std::string again = fuzzcheck::b64url(*bytes);
    require(again.size() == normal.size(), "re-encoding has the same length", text);
    if (normal.empty()) return;
    require(again.substr(0, again.size() - 1) == normal.substr(0, normal.size() - 1),
            "re-encoding gives the text back", text);
    auto value = [](char c) {
        static constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        return static_cast<int>(alphabet.find(c));
    };
    const int unused = normal.size() % 4 == 2 ? 4 : normal.size() % 4 == 3 ? 2 : 0;
    require(value(again.back()) >> unused == value(normal.back()) >> unused,
            "the last character keeps its used bits", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(fuzzcheck::bytesOf(data + 1, size - 1));
    if (data[0] % 2 == 0) {
        decodeAlphabetText(rest);
        fuzzcheck::sealWithKey(rest, fuzzcheck::smallAlert());
    } else {
        fuzzcheck::sealWithKey(fuzzcheck::b64url(rest), fuzzcheck::smallAlert());
    }
    return 0;
}
