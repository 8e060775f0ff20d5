// SPDX-License-Identifier: Apache-2.0
// The generated tables against the Unicode data files they were made from, for every code
// point: a wrong generator, a stale table or a broken lookup all show here.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/unicode.hpp"

using namespace nimbrel;
using unicode::GeneralCategory;

namespace {

constexpr int32_t maxCodePoint = 0x10FFFF;

const std::array<const char*, 30> categoryNames = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};

std::string dataPath(const char* name) {
    return std::string(NIMBREL_UNICODE_DATA) + "/" + name;
}

// The ';'-separated fields of each line that is not a comment, trimmed.
std::vector<std::vector<std::string>> readData(const char* name) {
    std::ifstream in(dataPath(name));
    EXPECT_TRUE(in) << "cannot read " << dataPath(name) << " (Debian package unicode-data)";
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ';');) {
            const auto first = field.find_first_not_of(' ');
            const auto last = field.find_last_not_of(' ');
            fields.push_back(first == std::string::npos ? ""
                                                        : field.substr(first, last - first + 1));
        }
        lines.push_back(fields);
    }
    return lines;
}

int32_t hex(const std::string& s) {
    return static_cast<int32_t>(std::stol(s, nullptr, 16));
}

std::optional<GeneralCategory> categoryNamed(const std::string& name) {
    for (size_t i = 0; i < categoryNames.size(); ++i)
        if (name == categoryNames[i]) return static_cast<GeneralCategory>(i);
    return std::nullopt;
}

std::string at(int32_t cp) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
    return text;
}

} // namespace

TEST(UnicodeTables, GeneralCategoryOfEveryCodePoint) {
    std::vector<GeneralCategory> expected(maxCodePoint + 1, GeneralCategory::Cn);
    int32_t rangeStart = -1;
    for (const auto& f : readData("UnicodeData.txt")) {
        ASSERT_GE(f.size(), 3u);
        const int32_t cp = hex(f[0]);
        const auto category = categoryNamed(f[2]);
        ASSERT_TRUE(category) << f[2];
        if (f[1].ends_with(", First>")) {
            rangeStart = cp;
            continue;
        }
        const int32_t from = f[1].ends_with(", Last>") ? rangeStart : cp;
        for (int32_t c = from; c <= cp; ++c)
            expected[c] = *category;
    }
    int wrong = 0;
    for (int32_t cp = 0; cp <= maxCodePoint; ++cp) {
        const GeneralCategory got = unicode::generalCategory(cp);
        if (got != expected[cp] && ++wrong <= 10)
            ADD_FAILURE() << at(cp) << ": table says " << categoryNames[static_cast<int>(got)]
                          << ", UnicodeData.txt says "
                          << categoryNames[static_cast<int>(expected[cp])];
    }
    EXPECT_EQ(wrong, 0);
}

TEST(UnicodeTables, SimpleFoldOfEveryCodePoint) {
    std::vector<int32_t> expected(maxCodePoint + 1);
    for (int32_t cp = 0; cp <= maxCodePoint; ++cp)
        expected[cp] = cp;
    int folding = 0;
    for (const auto& f : readData("CaseFolding.txt")) {
        ASSERT_GE(f.size(), 3u);
        if (f[1] != "C" && f[1] != "S") continue; // F (full) and T (Turkic) are not simple
        expected[hex(f[0])] = hex(f[2]);
        ++folding;
    }
    EXPECT_GT(folding, 1000);
    int wrong = 0;
    for (int32_t cp = 0; cp <= maxCodePoint; ++cp) {
        const int32_t got = unicode::simpleFold(cp);
        if (got != expected[cp] && ++wrong <= 10)
            ADD_FAILURE() << at(cp) << ": table folds to " << at(got) << ", CaseFolding.txt to "
                          << at(expected[cp]);
    }
    EXPECT_EQ(wrong, 0);
}

TEST(UnicodeTables, WhiteSpaceOfEveryCodePoint) {
    std::vector<bool> expected(maxCodePoint + 1, false);
    for (const auto& f : readData("PropList.txt")) {
        ASSERT_GE(f.size(), 2u);
        if (f[1] != "White_Space") continue;
        const auto dots = f[0].find("..");
        const int32_t first = hex(f[0].substr(0, dots));
        const int32_t last = dots == std::string::npos ? first : hex(f[0].substr(dots + 2));
        for (int32_t cp = first; cp <= last; ++cp)
            expected[cp] = true;
    }
    int wrong = 0;
    for (int32_t cp = 0; cp <= maxCodePoint; ++cp)
        if (unicode::isWhiteSpace(cp) != expected[cp] && ++wrong <= 10)
            ADD_FAILURE() << at(cp) << ": table says " << unicode::isWhiteSpace(cp);
    EXPECT_EQ(wrong, 0);
}

// Made from the same release as the files on this machine: otherwise run the generator.
TEST(UnicodeTables, SameVersionAsTheDataFiles) {
    std::ifstream in(dataPath("CaseFolding.txt"));
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, std::string("# CaseFolding-") + unicode::version() + ".txt");
}

// Known values, so that a fault shared by the parser above and the generator still shows,
// and the edges of the lookups.
TEST(UnicodeTables, KnownValuesAndEdges) {
    struct Category {
        int32_t cp;
        GeneralCategory category;
    } categories[] = {
        {0x0000, GeneralCategory::Cc},   {'A', GeneralCategory::Lu},
        {0x00A0, GeneralCategory::Zs},   {0x0378, GeneralCategory::Cn},
        {0x200B, GeneralCategory::Cf},   {0x2028, GeneralCategory::Zl},
        {0x2029, GeneralCategory::Zp},   {0x4E00, GeneralCategory::Lo}, // inside a First/Last range
        {0x9FFF, GeneralCategory::Lo},   {0xD800, GeneralCategory::Cs},
        {0xE000, GeneralCategory::Co},   {0x1F600, GeneralCategory::So},
        {0x10FFFD, GeneralCategory::Co}, {0x10FFFF, GeneralCategory::Cn},
        {-1, GeneralCategory::Cn},       {0x110000, GeneralCategory::Cn},
    };
    for (const auto& c : categories)
        EXPECT_EQ(unicode::generalCategory(c.cp), c.category) << at(c.cp);

    struct Fold {
        int32_t cp, folded;
    } folds[] = {
        {'A', 'a'},         {'a', 'a'},         {0x212A, 'k'},      // Kelvin sign
        {0x1E9E, 0x00DF},   {0x00DF, 0x00DF},                       // capital sharp s, status S
        {0x0130, 0x0130},                                           // İ folds only fully or Turkic
        {0x03A3, 0x03C3},   {0x03C2, 0x03C3},   {0x0100, 0x0101},   // a stride-2 run
        {0x0101, 0x0101},   {0x10400, 0x10428}, {0x1E921, 0x1E943}, // the last folding code point
        {0x1E922, 0x1E922}, {-1, -1},           {0x110000, 0x110000},
    };
    for (const auto& f : folds)
        EXPECT_EQ(unicode::simpleFold(f.cp), f.folded) << at(f.cp);

    for (int32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x200A, 0x3000})
        EXPECT_TRUE(unicode::isWhiteSpace(cp)) << at(cp);
    for (int32_t cp : {-1, 0x08, 0x0E, 0x200B, 0x180E, 0xFEFF, 0x3001, 0x110000})
        EXPECT_FALSE(unicode::isWhiteSpace(cp)) << at(cp);
}
