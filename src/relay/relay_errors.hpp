// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the relay's refusals mean to the operator.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.hpp"

namespace nimbrel {

// What the relay's error codes mean to the operator, keyed by the exact code.
extern const std::map<std::string, std::string, std::less<>> relayErrors;

// The body of an answer that reports a failure.
struct relayFault {
    std::string Error;
};

constexpr auto jsonFields(const relayFault*) {
    return std::tuple{json::field("error", &relayFault::Error)};
}

// The operator's text for an answer whose status is 300 or more.
std::string relayFailureText(long status, std::string_view body);

} // namespace nimbrel
