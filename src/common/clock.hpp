// SPDX-License-Identifier: Apache-2.0
#pragma once
// Wall-clock readings and the short "how long ago" text.

#include <chrono>
#include <cstdint>
#include <string>

namespace nimbrel {

using Clock = std::chrono::system_clock;
__extension__ typedef __int128 WideInt; // 128-bit, so that any stored second count fits in ns

inline constexpr int64_t secondsPerWeek = 604800;

int64_t nowSeconds();      // Unix seconds
int64_t nowMilliseconds(); // Unix milliseconds

// "just now", "%dm ago", "%dh ago" or "%dd ago" for an elapsed time in nanoseconds
// (negative for a point in the future).
std::string agoText(WideInt elapsedNanoseconds);

// The text for the whole Unix second `then`, measured up to `now` at full resolution.
std::string agoSince(int64_t then, Clock::time_point now = Clock::now());

// Whether more than `seconds` have passed since the whole Unix second `then`.
bool olderThan(int64_t then, int64_t seconds, Clock::time_point now = Clock::now());

} // namespace nimbrel
