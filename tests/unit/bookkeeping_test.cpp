// SPDX-License-Identifier: Apache-2.0
// The bookkeeping of a delivery run, applied to the file as other runs left it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/bookkeeping.hpp"

using namespace nimbrel;

namespace {

nimbrel::link makeLink(const std::string& name, const std::string& id, const std::string& write,
                       int64_t lastSent = 0) {
    nimbrel::link l;
    l.Name = name;
    l.ID = id;
    l.Write = write;
    l.LastSent = lastSent;
    return l;
}

// Delivered: LastSent and LastRead as the run set them, LastErr emptied.
outcome delivered(std::vector<nimbrel::link>& mine, size_t i, int64_t at) {
    mine[i].LastSent = at;
    mine[i].LastRead = at - 5;
    mine[i].LastErr.clear();
    return {i, true, at};
}

outcome failed(std::vector<nimbrel::link>& mine, size_t i, int64_t at, const std::string& why) {
    mine[i].LastErr = why;
    return {i, false, at};
}

TEST(MergeBookkeeping, OutcomesLandOnlyOnTheSameLinkAndNeverOverwriteNewerNews) {
    // The run loaded a..f; meanwhile another run recorded news, b was enrolled again (new
    // credential), c was forgotten, g was enrolled and the file was reordered.
    std::vector<nimbrel::link> mine = {
        makeLink("a", "id-a", "w-a", 100), makeLink("b", "id-b", "w-b", 100),
        makeLink("c", "id-c", "w-c", 100), makeLink("d", "id-d", "w-d", 100),
        makeLink("e", "id-e", "w-e", 100), makeLink("f", "id-f", "w-f", 100),
    };
    std::vector<nimbrel::link> current = {
        makeLink("g", "id-g", "w-g"),      makeLink("f", "id-f", "w-f", 100),
        makeLink("e", "id-e", "w-e", 300), makeLink("d", "id-d", "w-d", 300),
        makeLink("b", "id-b", "w-b2", 50), makeLink("a", "id-a", "w-a", 100),
    };
    current[2].LastErr = "kept";
    const std::vector<outcome> outcomes = {
        delivered(mine, 0, 200),           // a: newer than the stored 100
        delivered(mine, 1, 200),           // b: the stored b has another credential
        delivered(mine, 2, 200),           // c: forgotten meanwhile
        delivered(mine, 3, 200),           // d: another run recorded 300 since
        failed(mine, 4, 250, "late"),      // e: a failure older than the stored success
        failed(mine, 5, 150, "refused"),   // f: a failure newer than the stored success
    };
    mergeBookkeeping(mine, outcomes, current);
    std::vector<std::string> names;
    for (const auto& l : current)
        names.push_back(l.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"g", "f", "e", "d", "b", "a"}));
    EXPECT_EQ(current[5].LastSent, 200);
    EXPECT_EQ(current[5].LastRead, 195);
    EXPECT_EQ(current[4].LastSent, 50);
    EXPECT_EQ(current[3].LastSent, 300);
    EXPECT_EQ(current[3].LastRead, 0);
    EXPECT_EQ(current[2].LastErr, "kept");
    EXPECT_EQ(current[1].LastErr, "refused");
    EXPECT_EQ(current[1].LastSent, 100);
    EXPECT_EQ(current[0].LastSent, 0);
}

TEST(MergeBookkeeping, RepeatsOfOneLinkPairUpInOrder) {
    // The same ID and credential twice: the n-th of ours is the n-th in the file.
    std::vector<nimbrel::link> mine = {makeLink("x", "id", "w", 10), makeLink("y", "id", "w", 10)};
    std::vector<nimbrel::link> current = {makeLink("other", "id2", "w", 0), makeLink("x", "id", "w", 10),
                                          makeLink("y", "id", "w", 10)};
    const std::vector<outcome> outcomes = {failed(mine, 0, 20, "first"), delivered(mine, 1, 30)};
    mergeBookkeeping(mine, outcomes, current);
    EXPECT_EQ(current[1].LastErr, "first");
    EXPECT_EQ(current[1].LastSent, 10);
    EXPECT_EQ(current[2].LastSent, 30);
    EXPECT_EQ(current[0].LastSent, 0);
    // Only one of them left in the file: it is the first.
    current.erase(current.begin() + 2);
    current[1].LastErr.clear();
    mergeBookkeeping(mine, outcomes, current);
    EXPECT_EQ(current[1].LastErr, "first");
    EXPECT_EQ(current.size(), 2u);
}

TEST(MergeBookkeeping, FourThousandLinksInAnotherOrderAllLandRight) {
    // A large configuration reordered by another run, with every outcome kind: each link
    // ends with exactly its own news. (How long this takes is a figure of bench/run.)
    constexpr size_t n = 4000;
    std::vector<nimbrel::link> mine;
    for (size_t i = 0; i < n; ++i)
        mine.push_back(makeLink("p" + std::to_string(i), "id-" + std::to_string(i % 1000),
                                "w-" + std::to_string(i), 1000));
    std::vector<outcome> outcomes;
    for (size_t i = 0; i < n; ++i)
        outcomes.push_back(i % 3 == 0 ? failed(mine, i, 2000 + static_cast<int64_t>(i), "e" + std::to_string(i))
                                      : delivered(mine, i, 2000 + static_cast<int64_t>(i)));
    std::vector<nimbrel::link> current;
    for (size_t i = 0; i < n; ++i)
        current.push_back(makeLink("p" + std::to_string(i), mine[i].ID, mine[i].Write, 1000));
    std::shuffle(current.begin(), current.end(), std::mt19937(42));
    mergeBookkeeping(mine, outcomes, current);
    for (const auto& l : current) {
        const size_t i = std::stoul(l.Name.substr(1));
        SCOPED_TRACE(l.Name);
        if (i % 3 == 0) {
            EXPECT_EQ(l.LastErr, "e" + std::to_string(i));
            EXPECT_EQ(l.LastSent, 1000);
        } else {
            EXPECT_EQ(l.LastErr, "");
            EXPECT_EQ(l.LastSent, 2000 + static_cast<int64_t>(i));
            EXPECT_EQ(l.LastRead, 1995 + static_cast<int64_t>(i));
        }
    }
}

TEST(ConfigNow, TheFileAsTheRunReadItIsNotDecodedAgainAnyOtherIs) {
    const std::string read =
        R"({"links":[{"name":"a","relay":"r","id":"id-a","write":"w-a","pub":"p","lid":"l",)"
        R"("enrolled":1,"last_sent":7}]})";
    // What the run decoded, made unlike what `read` decodes to, so that the result shows
    // which of the two it came from.
    const auto before = [] {
        config c;
        linksOf(c).push_back(makeLink("as-decoded-by-the-run", "id-a", "w-a", 9));
        return c;
    };
    struct {
        const char* what;
        std::optional<std::string> now;
        std::vector<std::string> names;
    } cases[] = {
        {"the same bytes", read, {"as-decoded-by-the-run"}},
        {"white space added", read + "\n", {"a"}},
        {"one byte changed", R"({"links":[{"name":"b)" + read.substr(20), {"b"}},
        {"a link added", R"({"links":[{"name":"c","id":"id-c"},)" + read.substr(10), {"c", "a"}},
        {"the file gone", std::nullopt, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = configNow(c.now, read, before());
        ASSERT_TRUE(got) << got.error().text;
        std::vector<std::string> names;
        for (const auto& l : linksOf(*got))
            names.push_back(l.Name);
        EXPECT_EQ(names, c.names);
    }
    // The file changed into something that is not JSON: an error, not the run's own copy.
    EXPECT_FALSE(configNow(read.substr(1), read, before()));
}

} // namespace
