// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/json.hpp"

using namespace nimbrel;

namespace {

struct inner {
    std::string Word;
    int64_t Count = 0;
};
constexpr auto jsonFields(const inner*) {
    using namespace json;
    return std::tuple{field("word", &inner::Word), field("count", &inner::Count, Optional)};
}

struct sample {
    std::string Name;
    std::string Note;
    int64_t Number = 0;
    bool Flag = false;
    std::string Secret;
    std::vector<std::string> Words;
    std::optional<std::vector<inner>> Inners;
};
constexpr auto jsonFields(const sample*) {
    using namespace json;
    return std::tuple{
        field("name", &sample::Name),
        field("last_note", &sample::Note, Optional),
        field("number", &sample::Number),
        field("flag", &sample::Flag),
        field("secret", &sample::Secret, Secret),
        field("words", &sample::Words),
        field("inners", &sample::Inners),
    };
}

} // namespace

TEST(JsonWrite, CompactOrderOmissionsAndEscapes) {
    sample s;
    s.Name = "a<b>&c \xE2\x80\xA8\xE2\x80\xA9 \"q\" \\ \x01 \xE2\x82 \xC3\xA9";
    s.Secret = "hush";
    EXPECT_EQ(json::encode(s, json::Style::Compact),
              "{\"name\":\"a\\u003cb\\u003e\\u0026c \\u2028\\u2029 \\\"q\\\" \\\\ \\u0001 "
              "\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9\",\"number\":0,\"flag\":false,\"secret\":\"hush\","
              "\"words\":[],\"inners\":null}");
    s.Note = "n";
    s.Number = -9223372036854775807 - 1;
    s.Inners.emplace();
    s.Inners->push_back({"w", 0});
    EXPECT_EQ(json::encode(s, json::Style::Report),
              "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c \\u2028\\u2029 \\\"q\\\" \\\\ \\u0001 "
              "\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9\",\n  \"last_note\": \"n\",\n"
              "  \"number\": -9223372036854775808,\n  \"flag\": false,\n  \"words\": [],\n"
              "  \"inners\": [\n    {\n      \"word\": \"w\"\n    }\n  ]\n}");
}

TEST(JsonRead, MembersMatchedByFoldedName) {
    auto s = json::decode<sample>(
        R"({"NAME":"x","Last_Note":"n","lastnote":"ignored","last-note":"ignored","unknown":{"deep":[1,2]},
            "number":5,"Number":7,"flag":true,"inners":[{"WORD":"a","count":2},null]})");
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->Name, "x");
    EXPECT_EQ(s->Note, "n");
    EXPECT_EQ(s->Number, 7); // a member named twice takes the later value
    EXPECT_TRUE(s->Flag);
    ASSERT_TRUE(s->Inners);
    ASSERT_EQ(s->Inners->size(), 2u);
    EXPECT_EQ((*s->Inners)[0].Word, "a");
    EXPECT_EQ((*s->Inners)[0].Count, 2);
    EXPECT_EQ((*s->Inners)[1].Word, "");
}

TEST(JsonRead, LaterDuplicateWinsEvenAcrossLetterCase) {
    auto s = json::decode<sample>(R"({"name":"a","Name":"b","name":"c"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Name, "c");
}

TEST(JsonRead, NullLeavesTheFieldAsItWas) {
    sample s;
    s.Name = "kept";
    s.Number = 3;
    ASSERT_TRUE(json::decodeInto(R"({"name":null,"number":null,"inners":null})", s));
    EXPECT_EQ(s.Name, "kept");
    EXPECT_EQ(s.Number, 3);
    EXPECT_FALSE(s.Inners);
    ASSERT_TRUE(json::decodeInto("null", s));
    EXPECT_EQ(s.Name, "kept");
    ASSERT_TRUE(json::decodeInto(R"({"inners":[]})", s));
    ASSERT_TRUE(s.Inners);
    EXPECT_TRUE(s.Inners->empty());
}

TEST(JsonRead, Refusals) {
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"{} x", ""},
        {"{}{}", ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "parse error at line 1, column 1"},
        {"[1]", "expected an object, found an array"},
        {"42", "expected an object, found a number"},
        {R"({"name":5})", "cannot read name: expected a string, found a number"},
        {R"({"number":"5"})", "cannot read number: expected a whole number"},
        {R"({"number":1.0})", "found a number"},
        {R"({"number":1e3})", "found a number"},
        {R"({"number":9223372036854775808})", "found a number"},
        {R"({"number":-9223372036854775809})", "found a number"},
        {R"({"flag":1})", "cannot read flag: expected true or false"},
        {R"({"inners":[{"word":1}]})", "cannot read inners[0].word: expected a string"},
        {R"({"inners":{}})", "cannot read inners: expected an array"},
        {"{\"name\":\"a\x01\"}", ""},
        {std::string("{}\0x", 4), "expected end of input"},
        {std::string("{\"name\":\"a\"}\0", 13), "expected end of input"},
    };
    for (const auto& c : cases) {
        auto s = json::decode<sample>(c.input);
        ASSERT_FALSE(s) << c.input;
        EXPECT_NE(s.error().text.find(c.error), std::string::npos) << s.error().text;
        EXPECT_EQ(validUtf8(s.error().text), s.error().text); // never raw input bytes
    }
    auto edge = json::decode<sample>(R"({"number":9223372036854775807})");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->Number, INT64_MAX);
}

// A damaged file must not put its neighbouring bytes (a credential, say) into the error.
TEST(JsonRead, ErrorsNameThePlaceAndKindOnly) {
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {"{\"name\": \"SECRET123",
         "parse error at line 1, column 20: syntax error while parsing value - invalid string: "
         "missing closing quote"},
        {"{\n  \"name\": SECRET123\n}",
         "parse error at line 2, column 11: syntax error while parsing value - invalid literal"},
        {"{\"name\": \"a\tSECRET\"}",
         "parse error at line 1, column 12: syntax error while parsing value - invalid string: "
         "control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"{\"name\": 12SECRET}",
         "parse error at line 1, column 12: syntax error while parsing object - invalid literal; "
         "expected '}'"},
        {std::string("{\"name\": \"a\0SECRET\"}", 19),
         "parse error at line 1, column 12: syntax error while parsing value - invalid string: "
         "control character U+0000 (NUL) must be escaped to \\u0000"},
        // The library quotes an overflowing number whole.
        {"{\"number\":1234567890e999}",
         "parse error at line 1, column 24: number overflow"},
        {"{\n \"x\": -9e99999,\n}", "parse error at line 2, column 14: number overflow"},
        // Columns count characters: a byte that is not UTF-8 counts once, as does an accent.
        {"{\"name\":\"\xFF\xFF\xC3\xA9\", x}",
         "parse error at line 1, column 16: syntax error while parsing object key - invalid "
         "literal; expected string literal"},
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
             "of input; expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        auto s = json::decode<sample>(c.input);
        ASSERT_FALSE(s) << c.input;
        EXPECT_EQ(s.error().text, c.error);
    }
}

// Text a caller cannot control: bytes that are not UTF-8 and escapes of half a surrogate
// pair read as U+FFFD, as writing does, instead of losing the whole input.
TEST(JsonRead, InvalidTextReadsAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string name;
    } cases[] = {
        {"{\"name\":\"caf\xE9\"}", "caf" + fffd},
        {"{\"name\":\"\xC3\"}", fffd},
        {"{\"name\":\"\xED\xA0\x80x\"}", fffd + fffd + fffd + "x"},
        {R"({"name":"\ud800"})", fffd},
        {R"({"name":"\udc00\ud800x"})", fffd + fffd + "x"},
        {R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"name":"\\ud800"})", "\\ud800"},
        {R"({"na\ud800me":"x", "name":"y"})", "y"},
        {"{\"n\xFF\":1, \"name\":\"\xFF\xFE\"}", fffd + fffd},
    };
    for (const auto& c : cases) {
        auto s = json::decode<sample>(c.input);
        ASSERT_TRUE(s) << c.input << ": " << s.error().text;
        EXPECT_EQ(s->Name, c.name) << c.input;
    }
    // Outside strings such a byte is still not JSON.
    EXPECT_FALSE(json::decode<sample>("{\"name\":\"a\"}\xFF"));
}

// What Windows tools write: a UTF-8 byte order mark, or UTF-16 with one or (cmd /u) without.
TEST(JsonRead, ByteOrderMarksAreRead) {
    const std::string fffd = "\xEF\xBF\xBD";
    const auto utf16 = [](std::u16string_view text, bool little, bool mark = true) {
        std::string out = !mark ? "" : little ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t u : text) {
            const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            out += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return out;
    };
    struct Case {
        std::string input;
        std::string name; // "" when an error is expected
        std::string error;
    } cases[] = {
        {"\xEF\xBB\xBF{\"name\":\"a\"}", "a", ""},
        {utf16(u"{\"name\":\"caf\u00e9 \U0001F600\"}", true), "caf\xC3\xA9 \xF0\x9F\x98\x80", ""},
        {utf16(u"{\"name\":\"caf\u00e9 \U0001F600\"}", false), "caf\xC3\xA9 \xF0\x9F\x98\x80", ""},
        // Unpaired surrogates, and a last odd byte, read as U+FFFD.
        {utf16(u"{\"name\":\"\xD800x\xDC00\"}", true), fffd + "x" + fffd, ""},
        {utf16(u"{\"name\":\"a\"}", true) + "\x20", "", "parse error at line 1, column 13"},
        // A byte order mark is read once, at the start only.
        {"{\"name\":\"a\"}\xEF\xBB\xBF", "", "parse error at line 1, column 13"},
        {utf16(u"{\"name\":\nx}", true), "", "parse error at line 2, column 1"},
        {"\xFF\xFE", "", "parse error at line 1, column 1"},
        // No mark: the zero byte beside the first character tells which half comes first.
        {utf16(u" {\"name\":\"caf\u00e9\"}\r\n", true, false), "caf\xC3\xA9", ""},
        {utf16(u"{\"name\":\"caf\u00e9\"}", false, false), "caf\xC3\xA9", ""},
        {utf16(u"{\"name\":\nx}", true, false), "", "parse error at line 2, column 1"},
    };
    for (const auto& c : cases) {
        auto s = json::decode<sample>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(s) << c.input << ": " << s.error().text;
            EXPECT_EQ(s->Name, c.name);
        } else {
            ASSERT_FALSE(s) << c.input;
            EXPECT_TRUE(s.error().text.starts_with(c.error)) << s.error().text;
        }
    }
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
    for (size_t depth : {json::maxDepth - 1, json::maxDepth, json::maxDepth + 1, size_t{200000}}) {
        std::string text = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        auto s = json::decode<sample>(text);
        EXPECT_EQ(bool(s), depth < json::maxDepth) << depth;
    }
    auto unbalanced = json::decode<sample>(std::string(500000, '['));
    EXPECT_FALSE(unbalanced);
}
