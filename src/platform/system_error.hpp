// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one form of an operating-system error in our texts, and of the other failures both
// platform files report, on every system.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nimbrel::platform {

// "open /path: permission denied": the operation, the path when there is one, and the
// system's own reason, its first letter lower-cased like our own texts.
inline Error systemErrorText(std::string_view operation, std::string_view path,
                             std::string reason) {
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    std::string text(operation);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += reason;
    return fail(std::move(text));
}

// Why a run gave up waiting for the configuration's lock on `directory`.
inline std::string lockTimeoutText(std::string_view directory, std::chrono::milliseconds patience) {
    return "could not lock " + std::string(directory) + " within " +
           std::to_string(patience.count() / 1000) +
           "s \u2014 another nimbrel-link is still using the configuration";
}

} // namespace nimbrel::platform
