// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/clock.hpp"

using namespace nimbrel;

TEST(Ago, Boundaries) {
    constexpr WideInt ms = 1'000'000, s = 1000 * ms;
    struct Case {
        WideInt elapsed;
        const char* text;
    } cases[] = {
        {-5 * s, "just now"},
        {0, "just now"},
        {59'900 * ms, "just now"},
        {60 * s, "1m ago"},
        {119 * s, "1m ago"},
        {3'599'900 * ms, "59m ago"},
        {3600 * s, "1h ago"},
        {86'399 * s, "23h ago"},
        {86'400 * s, "1d ago"},
        {604'801 * s, "7d ago"},
        {400 * 86'400 * s, "400d ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agoText(c.elapsed), c.text);
}

TEST(Ago, FromStoredSeconds) {
    const auto now =
        Clock::time_point(std::chrono::seconds(1'000'000)) + std::chrono::milliseconds(1);
    EXPECT_EQ(agoSince(1'000'000 - 90, now), "1m ago");
    EXPECT_EQ(agoSince(1'000'000 + 90, now), "just now"); // the future
    EXPECT_EQ(agoSince(INT64_MIN, now).back(), 'o');      // no overflow at the extremes
    EXPECT_EQ(agoSince(INT64_MAX, now), "just now");
    // Exactly seven days before the current whole second: more than 7 days once any
    // fraction of the current second has passed.
    EXPECT_TRUE(olderThan(1'000'000 - 604'800, 604'800, now));
    EXPECT_FALSE(olderThan(1'000'000 - 604'800, 604'800,
                           Clock::time_point(std::chrono::seconds(1'000'000))));
    EXPECT_FALSE(olderThan(1'000'000 - 604'799, 604'800, now));
}
