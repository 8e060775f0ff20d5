// SPDX-License-Identifier: Apache-2.0
// What the relay's refusals mean to the operator.

#include "relay/relay_errors.hpp"

#include "common/text.hpp"

namespace nimbrel {

const std::map<std::string, std::string, std::less<>> relayErrors = {
    {"too_many_replies",
     "that phone has taken 200 alerts in the last hour \u2014 collapse repeats before sending"},
    {"inbox_full", "that phone's board is full \u2014 it has not been opened in a long time"},
    {"reply_too_large", "too large (64 KB): send a summary and a link, not the log"},
    {"bad_token", "this machine was revoked from that phone \u2014 enrol it again"},
    {"bad_code", "that code is wrong, already used, or expired (they last half an hour)"},
    {"too_many_links", "that phone has as many servers as it allows"},
    {"too_many_attempts", "too many enrolment attempts from this machine \u2014 wait a while"},
    {"too_many_codes", "that phone has made too many codes in the last hour"},
};

std::string relayFailureText(long status, std::string_view body) {
    std::string code;
    if (auto fault = json::decode<relayFault>(body)) code = std::move(fault->Error);
    if (auto known = relayErrors.find(code); known != relayErrors.end()) return known->second;
    std::string text = "the relay said " + std::to_string(status);
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O3 reports an impossible overlap in std::string's inlined copy when a
// literal is put in front of a string (a known -Wrestrict false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (!code.empty()) text += " " + printable(code);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return text;
}

} // namespace nimbrel
