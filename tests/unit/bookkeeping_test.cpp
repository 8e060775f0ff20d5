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
    l.Relay = "https://relay.example/relay";
    l.ID = id;
    l.Write = write;
    l.Enrolled = 1;
    l.LastSent = lastSent;
    return l;
}

// What a delivery run records for a link: a success (LastSent and LastRead set, the error
// cleared) or a failure (the error and its time).
outcome delivered(std::vector<nimbrel::link>& mine, size_t i, int64_t at) {
    mine[i].LastSent = at;
    mine[i].LastRead = at - 5;
    mine[i].LastErr.clear();
    mine[i].LastErrAt = 0;
    return {i, true, at};
}

outcome failed(std::vector<nimbrel::link>& mine, size_t i, int64_t at, const std::string& why) {
    mine[i].LastErr = why;
    mine[i].LastErrAt = at;
    return {i, false, at};
}

struct bookkeeping {
    int64_t sent = 0, read = 0;
    std::string error;
    int64_t errorAt = 0;
};

nimbrel::link withBookkeeping(nimbrel::link l, const bookkeeping& b) {
    l.LastSent = b.sent;
    l.LastRead = b.read;
    l.LastErr = b.error;
    l.LastErrAt = b.errorAt;
    return l;
}

// One link: what the run loaded, what the file holds when the run saves, the run's outcome
// (a success when `why` is empty) at `at`, and what the file must hold after the merge.
TEST(MergeBookkeeping, OurNewsLandsWhenNobodyWroteOrWhenItIsNewer) {
    constexpr int64_t now = 1000;
    struct Case {
        const char* what;
        bookkeeping loaded, stored;
        int64_t at;
        std::string why;
        bookkeeping want;
    } cases[] = {
        // Nobody wrote since the run loaded: its news lands whatever the times say.
        {"success, then a failure in the same second", {100, 95, "", 0}, {100, 95, "", 0}, 100,
         "the relay said 500", {100, 95, "the relay said 500", 100}},
        {"failure, then a success in the same second", {100, 95, "x", 100},
         {100, 95, "x", 100}, 100, "", {100, 95, "", 0}},
        {"a stored time in the future", {5000, 4990, "", 0}, {5000, 4990, "", 0}, 1000, "late",
         {5000, 4990, "late", 1000}},
        // Another run recorded news since: only what is at least as new lands.
        {"our success is older than their failure", {50, 45, "", 0}, {50, 45, "refused", 101},
         100, "", {100, 95, "refused", 101}},
        {"our success is newer than their failure", {50, 45, "", 0}, {50, 45, "refused", 101},
         102, "", {102, 97, "", 0}},
        {"our success is older than theirs", {50, 45, "", 0}, {101, 96, "", 0}, 100, "",
         {101, 96, "", 0}},
        {"our failure is older than their success", {50, 45, "", 0}, {101, 96, "", 0}, 100,
         "late", {101, 96, "", 0}},
        {"our failure is newer than their success", {50, 45, "", 0}, {101, 96, "", 0}, 102,
         "new", {101, 96, "new", 102}},
        {"our failure is older than theirs", {50, 45, "", 0}, {50, 45, "theirs", 101}, 100,
         "ours", {50, 45, "theirs", 101}},
        {"our failure in the same second as theirs", {50, 45, "", 0}, {50, 45, "theirs", 101},
         101, "ours", {50, 45, "ours", 101}},
        {"their time is in the future", {50, 45, "", 0}, {5000, 4990, "x", 5000}, 1000, "",
         {1000, 995, "", 0}},
        {"their failure has no time: it is no later than the last delivery", {50, 45, "", 0},
         {90, 85, "old", 0}, 100, "", {100, 95, "", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const nimbrel::link base = makeLink("a", "id-a", "w-a");
        const std::vector<nimbrel::link> loaded = {withBookkeeping(base, c.loaded)};
        std::vector<nimbrel::link> mine = loaded;
        const outcome o = c.why.empty() ? delivered(mine, 0, c.at) : failed(mine, 0, c.at, c.why);
        std::vector<nimbrel::link> current = {withBookkeeping(base, c.stored)};
        mergeBookkeeping(loaded, mine, {o}, current, now);
        EXPECT_EQ(current[0].LastSent, c.want.sent);
        EXPECT_EQ(current[0].LastRead, c.want.read);
        EXPECT_EQ(current[0].LastErr, c.want.error);
        EXPECT_EQ(current[0].LastErrAt, c.want.errorAt);
    }
}

TEST(MergeBookkeeping, NewsLandsOnlyOnTheSameLink) {
    // The run loaded a..d; meanwhile b was enrolled again (a new credential), c was
    // forgotten, e was enrolled and the file was reordered.
    const std::vector<nimbrel::link> loaded = {
        makeLink("a", "id-a", "w-a", 100), makeLink("b", "id-b", "w-b", 100),
        makeLink("c", "id-c", "w-c", 100), makeLink("d", "id-d", "w-d", 100)};
    std::vector<nimbrel::link> mine = loaded;
    std::vector<nimbrel::link> current = {makeLink("e", "id-e", "w-e"), makeLink("d", "id-d", "w-d", 100),
                                          makeLink("b", "id-b", "w-b2", 50),
                                          makeLink("a", "id-a", "w-a", 100)};
    current[2].Enrolled = 2;
    const std::vector<outcome> outcomes = {delivered(mine, 0, 200), delivered(mine, 1, 200),
                                           delivered(mine, 2, 200), failed(mine, 3, 200, "x")};
    mergeBookkeeping(loaded, mine, outcomes, current, 1000);
    std::vector<std::string> got;
    for (const auto& l : current)
        got.push_back(l.Name + " " + std::to_string(l.LastSent) + " " + l.LastErr);
    EXPECT_EQ(got, (std::vector<std::string>{"e 0 ", "d 100 x", "b 50 ", "a 200 "}));
}

TEST(MergeBookkeeping, CopiesOfOneInboxAreMatchedByIdentityNotRank) {
    // Two links to one inbox under two names; x is forgotten while the run posts to both:
    // x's failure must not land on y, which took the alert.
    const std::vector<nimbrel::link> loaded = {makeLink("x", "id", "w", 10),
                                               makeLink("y", "id", "w", 10)};
    std::vector<nimbrel::link> mine = loaded;
    const std::vector<outcome> outcomes = {failed(mine, 0, 20, "x failed"), delivered(mine, 1, 20)};
    std::vector<nimbrel::link> current = {loaded[1]};
    mergeBookkeeping(loaded, mine, outcomes, current, 1000);
    EXPECT_EQ(current[0].LastErr, "");
    EXPECT_EQ(current[0].LastSent, 20);
    // Copies alike in everything pair up in order: the n-th of ours is the n-th in the file.
    const std::vector<nimbrel::link> twins = {makeLink("t", "id", "w", 10), makeLink("t", "id", "w", 10)};
    mine = twins;
    const std::vector<outcome> both = {failed(mine, 0, 20, "first"), delivered(mine, 1, 30)};
    current = twins;
    mergeBookkeeping(twins, mine, both, current, 1000);
    EXPECT_EQ(current[0].LastErr, "first");
    EXPECT_EQ(current[1].LastSent, 30);
}

TEST(MergeBookkeeping, FourThousandLinksInAnotherOrderAllLandRight) {
    // A large configuration reordered by another run, with every outcome kind: each link
    // ends with exactly its own news. (How long this takes is a figure of bench/run.)
    constexpr size_t n = 4000;
    std::vector<nimbrel::link> loaded;
    for (size_t i = 0; i < n; ++i)
        loaded.push_back(makeLink("p" + std::to_string(i), "id-" + std::to_string(i % 1000),
                                  "w-" + std::to_string(i), 1000));
    std::vector<nimbrel::link> mine = loaded;
    std::vector<outcome> outcomes;
    for (size_t i = 0; i < n; ++i)
        outcomes.push_back(i % 3 == 0 ? failed(mine, i, 2000 + static_cast<int64_t>(i), "e" + std::to_string(i))
                                      : delivered(mine, i, 2000 + static_cast<int64_t>(i)));
    std::vector<nimbrel::link> current = loaded;
    std::shuffle(current.begin(), current.end(), std::mt19937(42));
    current[0].LastRead = 1; // another run's news: only newer news lands there
    mergeBookkeeping(loaded, mine, outcomes, current, 10000);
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

} // namespace
