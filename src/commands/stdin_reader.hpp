// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace nimbrel {

// The most standard input that --stdin reads; anything beyond stays unread.
inline constexpr size_t maxStdinBytes = 61440;

// Reads standard input to its end (at most maxStdinBytes) within `limit`. A reader left
// blocked after a time-out is abandoned: the process ends without waiting for it.
Result<std::string> readStdin(std::chrono::milliseconds limit);

// A duration in its short form: "2s", "1.5s", "300ms".
std::string shortDuration(std::chrono::milliseconds d);

} // namespace nimbrel
