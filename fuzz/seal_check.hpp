// SPDX-License-Identifier: Apache-2.0
#pragma once
// Sealing for a link whose stored key is given, checked against what the key text is: the
// outcome the operator sees must name the right reason, and a sealed envelope must have
// the right shape.

#include <string>

#include "fuzz_check.hpp"

namespace fuzzcheck {

using namespace nimbrel;

// A real phone key (an uncompressed P-256 point), so that sealing can get past the check.
inline constexpr std::string_view validPub =
    "BJ03lzoYmmSAfNLeCs5dFU4Vg9cS3WVodE-fETuZxmg8tDHTj0ybrFgW2cMqEn5vhCsrVtciIfclkBF5Pz9v0Hg=";

inline alert smallAlert() {
    alert a;
    a.Sev = "sev1";
    a.Title = "disk full";
    a.Key = "|disk full";
    a.At = 1'700'000'000'000;
    return a;
}

inline std::string tooLarge(size_t size) {
    return "too large (" + std::to_string(size) + " bytes): send a summary and a link, not the log";
}

// Seals `a` for a link holding `pub` and checks the outcome against what the key text is.
inline void sealWithKey(const std::string& pub, const alert& a) {
    nimbrel::link l;
    l.Name = "phone";
    l.ID = "id-1";
    l.Pub = pub;
    const std::string plain = json::encode(a, json::Style::Compact);
    auto envelope = seal(l, a);
    if (plain.size() > maxAlertBytes) {
        require(!envelope && envelope.error().text == tooLarge(plain.size()),
                "an alert over the limit is refused for its size");
        return;
    }
    auto point = b64decode(pub);
    if (!point) {
        require(!envelope && envelope.error().text ==
                                 "the stored key is not readable: " + point.error().text,
                "an unreadable key is named as such");
        return;
    }
    if (point->size() != sealPointBytes) {
        require(!envelope && envelope.error().text ==
                                 "the stored key is not a P-256 point: want 65 bytes, got " +
                                     std::to_string(point->size()),
                "a key of the wrong length is refused with its length");
        return;
    }
    if (!envelope) {
        const std::string& why = envelope.error().text;
        require(why.starts_with("the stored key is not a P-256 point: "),
                "a 65-byte key fails only as a point", why);
        require(*point != *b64decode(validPub), "a real phone key seals", why);
        return;
    }
    require((*point)[0] == 4, "only uncompressed points seal");
    require(envelope->size() == sealOverheadBytes + plain.size(), "envelope size");
    require((*envelope)[0] == 4, "the envelope starts with an uncompressed point");
}

} // namespace fuzzcheck
