// SPDX-License-Identifier: Apache-2.0
#include "common/clock.hpp"

namespace nimbrel {
namespace {

constexpr WideInt nsPerSecond = 1'000'000'000;

// `then` is whole seconds, scaled to nanoseconds in 128 bits so no int64 second count overflows.
// Taking then 100 and now 100.5 s gives 500000000.
WideInt elapsedSince(int64_t then, Clock::time_point now) {
    using namespace std::chrono;
    const WideInt nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    return nowNs - static_cast<WideInt>(then) * nsPerSecond;
}

// std::to_string has no 128-bit overload. Digits are built by repeated division, most significant
// first, and only non-negative values reach here.
std::string toDecimal(WideInt v) {
    if (v == 0) return "0";
    std::string digits;
    while (v > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return digits;
}

} // namespace

int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(Clock::now().time_since_epoch()).count();
}

int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

// Values are truncated. 90 minutes gives "1h ago" and 47 hours "1d ago". A negative value (the
// future) gives "just now".
std::string agoText(WideInt d) {
    constexpr WideInt minute = 60 * nsPerSecond, hour = 60 * minute, day = 24 * hour;
    if (d < minute) return "just now";
    if (d < hour) return toDecimal(d / minute) + "m ago";
    if (d < day) return toDecimal(d / hour) + "h ago";
    return toDecimal(d / hour / 24) + "d ago";
}

std::string agoSince(int64_t then, Clock::time_point now) {
    return agoText(elapsedSince(then, now));
}

// Strictly more: exactly `seconds` elapsed is not older.
bool olderThan(int64_t then, int64_t seconds, Clock::time_point now) {
    return elapsedSince(then, now) > static_cast<WideInt>(seconds) * nsPerSecond;
}

} // namespace nimbrel
