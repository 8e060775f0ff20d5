// SPDX-License-Identifier: Apache-2.0
#pragma once
// What `send` reads from stdin, and the building of its alert from flags and stdin: kept
// apart from the command so that they can be exercised without a terminal or a relay.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cli/flags.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "relay/seal.hpp"

namespace nimbrel {

// The alert as a monitoring system may pipe it in; every member optional.
struct alertInput {
    std::string Sev, Severity, Service, Title, Message, Detail, Source, Topic, Link, Key, DedupeKey;
};

constexpr auto jsonFields(const alertInput*) {
    using namespace json;
    return std::tuple{
        field("Sev", &alertInput::Sev),
        field("Severity", &alertInput::Severity),
        field("Service", &alertInput::Service),
        field("Title", &alertInput::Title),
        field("Message", &alertInput::Message),
        field("Detail", &alertInput::Detail),
        field("Source", &alertInput::Source),
        field("Topic", &alertInput::Topic),
        field("Link", &alertInput::Link),
        field("Key", &alertInput::Key),
        field("DedupeKey", &alertInput::DedupeKey),
    };
}

// The alert that the flags and, when --stdin was given, the bytes read from stdin ask for,
// made at `at` (Unix milliseconds) on `host`. On failure the error's text is the line that
// send prints before it exits with status 2.
Result<alert> buildAlert(const flags& f, const std::optional<std::string>& stdinBytes, int64_t at,
                         const std::string& host);

} // namespace nimbrel
