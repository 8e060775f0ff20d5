#pragma once
// SPDX-License-Identifier: Apache-2.0
// The tables behind common/unicode.hpp, written by tools/unicode_tables.py into
// unicode_tables.cpp. Only unicode.cpp reads them.

#include <cstddef>
#include <cstdint>

namespace nimbrel::unicode::tables {

// Each row of categoryRuns is (first code point << categoryBits) | category; a run lasts
// until the next row's first code point.
constexpr unsigned categoryBits = 5;
extern const uint32_t categoryRuns[];
extern const size_t categoryRunCount;

// first + k * stride folds to itself + delta, for k < count. Runs never interleave.
struct FoldRun {
    uint32_t first;
    int32_t delta;
    uint16_t count;
    uint8_t stride;
};
extern const FoldRun foldRuns[];
extern const size_t foldRunCount;

struct SpaceRange {
    uint32_t first, last;
};
extern const SpaceRange whiteSpace[];
extern const size_t whiteSpaceCount;

extern const char version[];

} // namespace nimbrel::unicode::tables
