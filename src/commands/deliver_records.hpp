// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the relay answers to a delivery it took.

#include <cstdint>
#include <tuple>

#include "common/json.hpp"

namespace nimbrel {

struct receipt {
    int64_t ReadAgo = -1; // seconds since the phone last collected; negative = never
};

constexpr auto jsonFields(const receipt*) {
    return std::tuple{json::field("read_ago", &receipt::ReadAgo)};
}

} // namespace nimbrel
