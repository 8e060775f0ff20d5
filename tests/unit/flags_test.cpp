// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "cli/flags.hpp"

using namespace nimbrel;

TEST(FlagsOf, Table) {
    using Map = std::map<std::string, std::string>;
    using List = std::vector<std::string>;
    struct Case {
        List args;
        Map values;
        List positional;
    } cases[] = {
        {{}, {}, {}},
        {{"--json"}, {{"json", "1"}}, {}},
        {{"--to", "phone-a", "disk", "full"}, {{"to", "phone-a"}}, {"disk", "full"}},
        {{"--to", "--json", "disk"}, {{"to", "1"}, {"json", "1"}}, {"disk"}},
        {{"--to"}, {{"to", "1"}}, {}},
        {{"--to=phone=a"}, {{"to", "phone=a"}}, {}},
        {{"--to="}, {{"to", ""}}, {}},
        {{"--sev1", "disk"}, {{"sev1", "1"}}, {"disk"}},
        {{"--sev1=no"}, {{"sev1", "no"}}, {}},
        {{"--json=1"}, {{"json", "1"}}, {}},
        {{"--service", "a", "--service", "b"}, {{"service", "b"}}, {}},
        {{"--service", "-"}, {{"service", "-"}}, {}},
        {{"--service", "-5"}, {{"service", "-5"}}, {}},
        {{"--service", ""}, {{"service", ""}}, {}},
        {{"-x", "y"}, {}, {"-x", "y"}},
        {{""}, {}, {""}},
        {{"-"}, {}, {"-"}},
        {{"--", "disk"}, {{"", "disk"}}, {}},
        {{"--"}, {{"", "1"}}, {}},
        {{"--=x"}, {{"", "x"}}, {}},
        {{"---json", "disk"}, {{"-json", "disk"}}, {}},
        {{"--JSON", "disk"}, {{"JSON", "disk"}}, {}},
        {{"--help", "disk"}, {{"help", "1"}}, {"disk"}},
        {{"--version", "disk"}, {{"version", "1"}}, {"disk"}},
        {{"--verbose", "disk"}, {{"verbose", "disk"}}, {}},
        {{"--stdin", "--sev3", "x"}, {{"stdin", "1"}, {"sev3", "1"}}, {"x"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        auto f = flagsOf(c.args);
        EXPECT_EQ(f.Values, c.values) << shown;
        EXPECT_EQ(f.Positional, c.positional) << shown;
    }
}

TEST(FlagsOf, FlagIsOnOnlyForExactlyOne) {
    EXPECT_TRUE(flagsOf({"--json"}).on("json"));
    EXPECT_TRUE(flagsOf({"--json=1"}).on("json"));
    for (const char* arg : {"--json=0", "--json=yes", "--json=", "--json=true", "--json=11"})
        EXPECT_FALSE(flagsOf({arg}).on("json")) << arg;
    EXPECT_FALSE(flagsOf({}).on("json"));
    EXPECT_EQ(flagsOf({}).value("topic"), "");
}

TEST(FirstUsable, SkipsEmptyAndOne) {
    EXPECT_EQ(firstUsable({"1", "db"}), "db");
    EXPECT_EQ(firstUsable({"web", "db"}), "web");
    EXPECT_EQ(firstUsable({"", "1"}), "");
    EXPECT_EQ(firstUsable({"", "1", "host"}), "host");
    EXPECT_EQ(firstUsable({"11", "db"}), "11");
}
