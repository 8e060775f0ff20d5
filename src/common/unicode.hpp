#pragma once
// SPDX-License-Identifier: Apache-2.0
// The few Unicode character properties the text helpers need: general category, simple
// case folding and White_Space. They come from tables generated out of the Unicode data
// files (tools/unicode_tables.py), so that no Unicode library is linked in.

#include <cstdint>

namespace nimbrel::unicode {

// clang-format off
enum class GeneralCategory : uint8_t {
    Lu, Ll, Lt, Lm, Lo,         // letters
    Mn, Mc, Me,                 // marks
    Nd, Nl, No,                 // numbers
    Pc, Pd, Ps, Pe, Pi, Pf, Po, // punctuation
    Sm, Sc, Sk, So,             // symbols
    Zs, Zl, Zp,                 // separators
    Cc, Cf, Cs, Co, Cn,         // control, format, surrogate, private use, unassigned
};
// clang-format on

// A code point outside 0..U+10FFFF counts as unassigned (Cn).
GeneralCategory generalCategory(int32_t cp);

// One bit per category, for testing a code point against several at once.
constexpr uint32_t maskOf(GeneralCategory c) {
    return uint32_t{1} << static_cast<unsigned>(c);
}
inline uint32_t generalCategoryMask(int32_t cp) {
    return maskOf(generalCategory(cp));
}
constexpr uint32_t letterMask = maskOf(GeneralCategory::Lu) | maskOf(GeneralCategory::Ll) |
                                maskOf(GeneralCategory::Lt) | maskOf(GeneralCategory::Lm) |
                                maskOf(GeneralCategory::Lo);
constexpr uint32_t markMask =
    maskOf(GeneralCategory::Mn) | maskOf(GeneralCategory::Mc) | maskOf(GeneralCategory::Me);
constexpr uint32_t numberMask =
    maskOf(GeneralCategory::Nd) | maskOf(GeneralCategory::Nl) | maskOf(GeneralCategory::No);
constexpr uint32_t punctuationMask = maskOf(GeneralCategory::Pc) | maskOf(GeneralCategory::Pd) |
                                     maskOf(GeneralCategory::Ps) | maskOf(GeneralCategory::Pe) |
                                     maskOf(GeneralCategory::Pi) | maskOf(GeneralCategory::Pf) |
                                     maskOf(GeneralCategory::Po);
constexpr uint32_t symbolMask = maskOf(GeneralCategory::Sm) | maskOf(GeneralCategory::Sc) |
                                maskOf(GeneralCategory::Sk) | maskOf(GeneralCategory::So);

// Simple case folding (CaseFolding.txt statuses C and S): the code point itself when it
// does not fold.
int32_t simpleFold(int32_t cp);

// The White_Space property.
bool isWhiteSpace(int32_t cp);

// The Unicode version the tables were made from, such as "15.0.0".
const char* version();

} // namespace nimbrel::unicode
