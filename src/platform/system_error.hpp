// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one form of an operating-system error in our texts, on every system.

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

} // namespace nimbrel::platform
