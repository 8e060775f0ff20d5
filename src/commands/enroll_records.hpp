// SPDX-License-Identifier: Apache-2.0
#pragma once
// What `enroll` sends to the relay and what it reads back.

#include <string>
#include <tuple>

#include "common/json.hpp"

namespace nimbrel {

struct enrolRequest {
    std::string Code;
    std::string Name;
};

constexpr auto jsonFields(const enrolRequest*) {
    return std::tuple{json::field("code", &enrolRequest::Code),
                      json::field("name", &enrolRequest::Name)};
}

struct enrolAnswer {
    std::string ID;
    std::string Write;
    std::string Pub;
    std::string LID;
};

constexpr auto jsonFields(const enrolAnswer*) {
    using namespace json;
    return std::tuple{field("id", &enrolAnswer::ID), field("write", &enrolAnswer::Write),
                      field("pub", &enrolAnswer::Pub), field("lid", &enrolAnswer::LID)};
}

} // namespace nimbrel
