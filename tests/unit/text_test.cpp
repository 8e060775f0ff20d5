// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/text.hpp"

using namespace nimbrel;

TEST(Quote, EscapesWhatATerminalWouldMisread) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"prod", "\"prod\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nnl\r\a\b\f\v", "\"tab\\there\\nnl\\r\\a\\b\\f\\v\""},
        {"esc\x1b[31m", "\"esc\\x1b[31m\""},
        {"del\x7f", "\"del\\x7f\""},
        {"caf\xC3\xA9 \xE2\x80\x94 \xC2\xB7", "\"caf\xC3\xA9 \xE2\x80\x94 \xC2\xB7\""},
        {"nbsp\xC2\xA0", "\"nbsp\\u00a0\""},           // a space other than U+0020
        {"ls\xE2\x80\xA8", "\"ls\\u2028\""},           // line separator
        {"zwsp\xE2\x80\x8B", "\"zwsp\\u200b\""},       // format character
        {"bad\xFF\xE2\x82", "\"bad\\xff\\xe2\\x82\""}, // invalid bytes one by one
        {"emoji\xF0\x9F\x98\x80", "\"emoji\xF0\x9F\x98\x80\""},
        {"pua\xF3\xB0\x80\x80", "\"pua\\U000f0000\""}, // private use, beyond the BMP
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.in), c.out) << c.in;
    EXPECT_EQ(printable("a\"b\x1b"), "a\"b\\x1b");
}

TEST(ValidUtf8, EachInvalidByteBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(validUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(validUtf8("\xE2\x82"), r + r);                 // truncated sequence
    EXPECT_EQ(validUtf8("\xC0\xAF"), r + r);                 // overlong
    EXPECT_EQ(validUtf8("\xED\xA0\x80"), r + r + r);         // surrogate
    EXPECT_EQ(validUtf8("\xF4\x90\x80\x80"), r + r + r + r); // above U+10FFFF
    EXPECT_EQ(validUtf8("a\xFF"
                        "b"),
              "a" + r + "b");
}

TEST(PadRight, CountsCodePoints) {
    EXPECT_EQ(padRight("alpha", 20), "alpha               ");
    EXPECT_EQ(padRight("\xC3\xA9t\xC3\xA9", 20), "\xC3\xA9t\xC3\xA9" + std::string(17, ' '));
    EXPECT_EQ(padRight("", 20), std::string(20, ' '));
    EXPECT_EQ(padRight("abcdefghijklmnopqrstuvwxyz", 20), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(padRight("exactly-twenty-chars", 20), "exactly-twenty-chars");
}

TEST(EqualFold, SimpleCaseFolding) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"prod", "PROD", true},
        {"Prod", "prod", true},
        {"k", "K", true},
        {"k", "\xE2\x84\xAA", true}, // Kelvin sign
        {"K", "\xE2\x84\xAA", true},
        {"stra\xC3\x9F"
         "e",
         "strasse", false},                 // ß folds to "ss" only in full folding
        {"\xC3\x9F", "\xE1\xBA\x9E", true}, // ß and capital ẞ
        {"\xCE\xA3", "\xCF\x82", true},     // Σ and final ς
        {"ab", "abc", false},
        {"", "", true},
        {"last_sent", "LAST_SENT", true},
        {"last_sent", "last-sent", false},
        {"\xFF", "\xFF", true},
        {"\xFF", "\xFE", false},
        // ASCII beyond the letters: these pairs differ by the letters' case bit alone.
        {"[", "{", false},
        {"@", "`", false},
        {"^", "~", false},
        {"s", "\xC5\xBF", true}, // the long s, after ASCII
        {"ZZ", "zz", true},
        {"AZ", "az", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
    EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"), "x");
    EXPECT_EQ(trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx"); // zero-width space is not white space
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("x\xFF"), "x\xFF");
}

TEST(ErrorValue, WrappedCauseStaysReachable) {
    Error inner = fail("connection refused");
    Error outer = wrap("could not reach the relay: ", inner);
    EXPECT_EQ(outer.text, "could not reach the relay: connection refused");
    ASSERT_NE(outer.cause, nullptr);
    EXPECT_EQ(outer.cause->text, "connection refused");
    Error twice = wrap("x ", outer, " y");
    EXPECT_EQ(twice.text, "x could not reach the relay: connection refused y");
    EXPECT_EQ(twice.cause->cause->text, "connection refused");
}
