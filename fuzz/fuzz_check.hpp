// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the fuzz targets share: a check that stops the run with a readable reason, input
// splitting, and field-by-field comparison of the records they round-trip.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/text.hpp"
#include "relay/seal.hpp"
#include "state/config.hpp"

namespace fuzzcheck {

// Aborts (which libFuzzer reports as a crash and saves the input) when `ok` is false.
inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", nimbrel::quote(detail).c_str());
    std::abort();
}

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte; n NULs give n + 1 parts.
inline std::vector<std::string> splitOnNul(std::string_view input) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = input.find('\0', at);
        if (end == std::string_view::npos) {
            parts.emplace_back(input.substr(at));
            return parts;
        }
        parts.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
}

inline bool isValidUtf8(std::string_view s) {
    for (size_t at = 0; at < s.size();) {
        const auto step = nimbrel::utf8At(s, at);
        if (step.codePoint < 0) return false;
        at += step.length;
    }
    return true;
}

inline auto fieldsOf(const nimbrel::link& l) {
    return std::tie(l.Name, l.Relay, l.ID, l.Write, l.Pub, l.LID, l.Enrolled, l.LastSent, l.LastErr,
                    l.LastRead);
}

inline auto fieldsOf(const nimbrel::alert& a) {
    return std::tie(a.Sev, a.Service, a.Title, a.Detail, a.Source, a.Topic, a.Link, a.Key, a.At);
}

inline bool same(const nimbrel::config& a, const nimbrel::config& b) {
    if (a.Links.has_value() != b.Links.has_value()) return false;
    if (!a.Links) return true;
    if (a.Links->size() != b.Links->size()) return false;
    for (size_t i = 0; i < a.Links->size(); ++i)
        if (fieldsOf((*a.Links)[i]) != fieldsOf((*b.Links)[i])) return false;
    return true;
}

// Base64url without padding, for turning bytes back into the text a relay might send.
inline std::string b64url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[v >> shift & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (rest == 2) out += alphabet[v >> 6 & 63];
    }
    return out;
}

} // namespace fuzzcheck
