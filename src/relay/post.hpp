// SPDX-License-Identifier: Apache-2.0
#pragma once
// One HTTP exchange with the relay: a POST whose answer body comes back, or an error whose
// text is shown to the operator as it is.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json.hpp"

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

// The URL of a relay call: the relay base without its trailing "/" characters, then `path`.
std::string relayCallUrl(std::string_view base, std::string_view path);

// The most of an answer body that is read; the rest is dropped.
inline constexpr size_t maxAnswer = 65536;

// What the relay's error codes mean to the operator, keyed by the exact code.
extern const std::map<std::string, std::string, std::less<>> relayErrors;

// The body of an answer that reports a failure.
struct relayFault {
    std::string Error;
};

constexpr auto jsonFields(const relayFault*) {
    return std::tuple{json::field("error", &relayFault::Error)};
}

// --- the parts of post that need no network ---

// The operator's text for an answer whose status is 300 or more.
std::string relayFailureText(long status, std::string_view body);

// The URL's scheme, lower case, when it is http or https and the URL parses; otherwise the
// error post gives for it before sending anything.
Result<std::string> relayUrlScheme(const std::string& url);

// "scheme://host:port" of a URL, lower case, the port written out even where it is the
// scheme's default: posts to URLs of one origin can share a connection. The URL itself when
// it does not parse.
std::string relayOrigin(const std::string& url);

// Where the TLS library finds the certificate authorities it trusts: a file of PEM
// certificates, read whole before the first handshake, and a directory of certificates
// under hash names, where only the ones a handshake needs are read. "" for none.
struct trustStore {
    std::string File;
    std::string Dir;
};

// The trust store of a post. SSL_CERT_FILE (`fileVariable`) replaces only the default file
// and SSL_CERT_DIR (`dirVariable`) only the default directory; empty counts as unset. With
// neither set and a default directory of hash links, that directory stands alone: it holds
// the same authorities as the default file, and finding the relay's issuer in it by hash
// is far quicker than reading every authority from the file. A default directory without
// hash links (some systems ship only the file) would find nothing, so it is left out.
trustStore chooseTrustStore(std::string_view fileVariable, std::string_view dirVariable,
                            const trustStore& defaults, bool defaultDirHashed);

// The proxy variables as found in the environment; unset and empty are alike.
struct proxyVariables {
    std::string HttpsUpper; // HTTPS_PROXY
    std::string HttpsLower; // https_proxy
    std::string HttpUpper;  // HTTP_PROXY
    std::string HttpLower;  // http_proxy
    std::string NoUpper;    // NO_PROXY
    std::string NoLower;    // no_proxy
};
proxyVariables proxyEnvironment();

struct proxyChoice {
    std::string Proxy;   // "" for a direct connection
    std::string NoProxy; // hosts reached directly, in libcurl's NOPROXY form
};

// The proxy for a URL of the given scheme ("http" or "https").
proxyChoice chooseProxy(std::string_view scheme, const proxyVariables& vars);

// The URL without the "user:password@" of its authority, for showing it in a message.
std::string withoutUserinfo(std::string_view url);

// `text` with the credentials taken out of every URL in it: the given ones wherever they
// stand whole (a proxy setting need not even parse), and any "scheme://user:password@".
std::string withoutUserinfoIn(std::string_view text, std::initializer_list<std::string_view> urls);

// An error when a header value would break the request apart (line breaks, NUL).
Status checkHeaderValue(std::string_view name, std::string_view value);

} // namespace nimbrel
