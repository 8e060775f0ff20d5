// SPDX-License-Identifier: Apache-2.0
// The size limit of a sealed alert: an alert whose JSON is at most maxAlertBytes long is
// sealed, a longer one is refused with its size. Exact at the limit once at start, then
// near it with titles made of arbitrary bytes, whose escapes and replacements change the
// size on the way out. Each run writes about 60 KB of JSON twice, so runs are slow.

#include <algorithm>

#include "seal_check.hpp"

using namespace nimbrel;
using namespace fuzzcheck;

namespace {

// An alert whose JSON lands near the limit, its title made of copies of the given bytes
// (which may need escapes or replacement on the way out). Copies joined may encode a little
// differently from one alone, so the size is only aimed at; sealWithKey judges by the real one.
void nearTheLimit(std::string_view rest) {
    if (rest.size() < 2) return;
    const size_t offset =
        (static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1])) % 601;
    const size_t target = maxAlertBytes - 300 + offset;
    std::string pattern(rest.substr(2, 64));
    if (pattern.empty()) pattern = "x";
    alert a = smallAlert();
    a.Title.clear();
    const size_t base = json::encode(a, json::Style::Compact).size();
    a.Title = pattern;
    const size_t perPattern =
        std::max<size_t>(1, json::encode(a, json::Style::Compact).size() - base);
    a.Title.clear();
    size_t aimed = base;
    for (; aimed + perPattern <= target; aimed += perPattern)
        a.Title += pattern;
    a.Title.append(target - aimed, 'x');
    sealWithKey(std::string(validPub), a);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The limit itself, byte-exact, before any fuzzing.
    alert a = smallAlert();
    a.Title.clear();
    const size_t base = json::encode(a, json::Style::Compact).size();
    for (size_t size : {maxAlertBytes - 1, maxAlertBytes, maxAlertBytes + 1}) {
        a.Title.assign(size - base, 'x');
        require(json::encode(a, json::Style::Compact).size() == size, "test alert size");
        nimbrel::link l;
        l.ID = "id-1";
        l.Pub = std::string(validPub);
        auto envelope = seal(l, a);
        if (size <= maxAlertBytes)
            require(envelope.has_value(), "an alert at the limit seals");
        else
            require(!envelope && envelope.error().text == tooLarge(size),
                    "an alert one byte over the limit is refused");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nearTheLimit(bytesOf(data, size));
    return 0;
}
