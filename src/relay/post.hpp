// SPDX-License-Identifier: Apache-2.0
#pragma once
// One HTTP exchange with the relay: a POST whose answer body comes back, or an error whose
// text is shown to the operator as it is. What a URL may do is in url_rules.hpp, where trust
// comes from in trust.hpp, and what the relay's refusals mean in relay_errors.hpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "relay/relay_errors.hpp"
#include "relay/url_rules.hpp"

namespace nimbrel {

// Sets up the HTTP client for the whole process, once: libcurl's global state, the cache
// of connections, DNS answers and TLS sessions that every post shares (so that many posts
// to one relay cost one handshake), and the transfer handle that posts reuse. post calls it
// on first use, so commands that never post never pay for it; calling it again gives the
// first call's result. Nothing changes the shared setup afterwards.
Status relayInit();

// POSTs `body` to `url` (used exactly as given) with the given Content-Type and, when
// `token` is not empty, "Authorization: Bearer <token>". Gives the answer body (at most
// maxAnswer bytes, decompressed) for a status below 300; otherwise an error for the
// operator: the URL parser's error, "could not reach the relay: ...", one of relayErrors'
// messages, or "the relay said <status>[ <code>]".
Result<std::string> post(const std::string& url, std::string_view body,
                         const std::string& contentType, const std::string& token);

// Keeps one idle connection for each of `relays` relays (never fewer than libcurl's five),
// so that a run that posts to them in turn reuses each relay's connection.
void keepConnections(size_t relays);

// The most of an answer body that is read; the rest is dropped.
inline constexpr size_t maxAnswer = 65536;

// An error when a header value would break the request apart (line breaks, NUL).
Status checkHeaderValue(std::string_view name, std::string_view value);

} // namespace nimbrel
