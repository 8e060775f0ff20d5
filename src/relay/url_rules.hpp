// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a relay URL may do: which schemes are spoken, which URLs share an origin, where a
// redirect may lead, how a URL is shown without its credentials, and which proxy, if any,
// carries a call to it. Pure text rules, with libcurl's URL parser as the judge of syntax.

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nimbrel {

// The URL of a relay call: the relay base without its trailing "/" characters, then `path`.
std::string relayCallUrl(std::string_view base, std::string_view path);

// What a relay call's URL leads to, as far as the choice of a proxy goes.
struct relayTarget {
    std::string Scheme; // "http" or "https"
    std::string Host;   // as libcurl's parser gives it: IPv6 in brackets, IPv4 in dotted form
};

// The URL's scheme and host when it is an http or https URL that parses; otherwise the error
// post gives for it before sending anything.
Result<relayTarget> checkRelayUrl(const std::string& url);

// Only the relay that holds the credential can take what we post, so a redirect with
// `status` from `from` to `to` is followed only when it keeps the method and the body (307,
// 308) and the same scheme, host and port; the one exception is a move from http to https
// on the same host.
bool redirectAllowed(long status, const std::string& from, const std::string& to);

// The URL without the "user:password@" of its authority, for showing it in a message.
std::string withoutUserinfo(std::string_view url);

// `text` with the credentials taken out of every URL in it: the given ones wherever they
// stand whole (a proxy setting need not even parse), and any "scheme://user:password@".
std::string withoutUserinfoIn(std::string_view text, std::initializer_list<std::string_view> urls);

// The proxy variables as found in the environment; unset and empty are alike.
struct proxyVariables {
    std::string HttpsUpper; // HTTPS_PROXY
    std::string HttpsLower; // https_proxy
    std::string HttpUpper;  // HTTP_PROXY
    std::string HttpLower;  // http_proxy
    std::string NoUpper;    // NO_PROXY
    std::string NoLower;    // no_proxy
    // From the system's own bypass list ("<local>"): a host name without a dot goes direct.
    bool PlainNamesDirect = false;
};
// The proxy variables; where none of the four proxy variables is set, the system's own
// proxy setting (platform::systemProxy) in their terms, its bypass list standing in for
// NO_PROXY unless that is set. Variables always win.
proxyVariables proxyEnvironment();

// The system's own proxy list and bypass list in the terms of the proxy variables: a list of
// "host:port" serves every scheme, "http=…" and "https=…" entries their own; an entry without
// a scheme is reached by http. Bypass entries "*.example.org" become ".example.org", IPv4
// wildcards ("10.*") become networks ("10.0.0.0/8"), "<local>" sets PlainNamesDirect, and
// the rest stay as they are.
proxyVariables systemProxyVariables(std::string_view proxies, std::string_view bypass);

struct proxyChoice {
    std::string Proxy;   // "" for a direct connection
    std::string NoProxy; // hosts reached directly, in libcurl's NOPROXY form
};

// The proxy for a call to `target`: the variable of its scheme, unless its host is loopback.
proxyChoice chooseProxy(const relayTarget& target, const proxyVariables& vars);

// Whether a URL's host (as libcurl's parser gives it: IPv6 in brackets) is this machine's
// loopback: localhost and its subdomains, 127.0.0.0/8, ::1, and ::ffff:127.0.0.0/104.
bool isLoopbackHost(std::string_view host);

} // namespace nimbrel
