// SPDX-License-Identifier: Apache-2.0
#include "common/unicode.hpp"

#include <algorithm>

#include "common/unicode_tables.hpp"

namespace nimbrel::unicode {

using namespace tables;

GeneralCategory generalCategory(int32_t cp) {
    if (cp < 0 || cp > 0x10FFFF) return GeneralCategory::Cn;
    // The last run whose first code point is at or before cp; the first run starts at 0.
    const uint32_t key = (static_cast<uint32_t>(cp) << categoryBits) | ((1u << categoryBits) - 1);
    const uint32_t* end = categoryRuns + categoryRunCount;
    const uint32_t* run = std::upper_bound(categoryRuns, end, key) - 1;
    return static_cast<GeneralCategory>(*run & ((1u << categoryBits) - 1));
}

int32_t simpleFold(int32_t cp) {
    if (cp < 0) return cp;
    const auto at = static_cast<uint32_t>(cp);
    const FoldRun* end = foldRuns + foldRunCount;
    const FoldRun* next = std::upper_bound(
        foldRuns, end, at, [](uint32_t value, const FoldRun& run) { return value < run.first; });
    if (next == foldRuns) return cp;
    const FoldRun& run = next[-1];
    const uint32_t offset = at - run.first;
    if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
    return cp + run.delta;
}

bool isWhiteSpace(int32_t cp) {
    if (cp < 0) return false;
    const auto at = static_cast<uint32_t>(cp);
    // A dozen ranges at most: a straight walk beats a search.
    for (size_t i = 0; i < whiteSpaceCount && whiteSpace[i].first <= at; ++i)
        if (at <= whiteSpace[i].last) return true;
    return false;
}

const char* version() {
    return tables::version;
}

} // namespace nimbrel::unicode
