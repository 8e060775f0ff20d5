// SPDX-License-Identifier: Apache-2.0
// What a relay URL may do.

#include "relay/url_rules.hpp"

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view unreachable = "could not reach the relay: ";
// Loopback is never sent through a proxy.
constexpr std::string_view loopback = "localhost,127.0.0.0/8,::1";

struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

std::string environmentValue(const char* name) {
    return platform::environment(name).value_or("");
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme as URL syntax defines it (a letter, then letters, digits, "+", "-" or ".",
// then ":"), or "" when the text does not start with one. A text without a scheme is not a
// URL the parser can say more about, so it counts as a missing scheme, not a parse error.
std::string_view schemeOf(std::string_view url) {
    if (url.empty() || !isAlpha(url[0])) return {};
    for (size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') return url.substr(0, i);
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

// Splits on commas, trimming blanks; empty entries are dropped.
std::string noProxyEntries(std::string_view list, bool& everything) {
    std::string out;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = list.substr(at, end - at);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        // libcurl wants IPv6 addresses without brackets.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry == "*") everything = true;
        if (!entry.empty()) {
            out += ',';
            out += entry;
        }
        at = end + 1;
    }
    return out;
}

// A URL's parts as far as redirects care.
struct origin {
    std::string Scheme, Host, Port;
};

std::optional<origin> originOf(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
        std::string out = value;
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return origin{lowerAscii(*scheme), lowerAscii(*host), *port};
}

} // namespace

std::string relayCallUrl(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

Result<std::string> relayUrlScheme(const std::string& url) {
    const std::string scheme = lowerAscii(schemeOf(url));
    if (scheme != "http" && scheme != "https")
        return failure(wrap(unreachable, fail("unsupported protocol scheme " + quote(scheme))));
    // libcurl would see only the part before a NUL.
    if (url.find('\0') != std::string::npos)
        return failure("parse " + quote(withoutUserinfo(url)) + ": " +
                       curl_url_strerror(CURLUE_MALFORMED_INPUT));
    UrlHandle parsed(curl_url());
    if (!parsed) return failure(wrap(unreachable, fail("out of memory")));
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0))
        return failure("parse " + quote(withoutUserinfo(url)) + ": " + curl_url_strerror(code));
    return scheme;
}

std::string relayOrigin(const std::string& url) {
    const auto o = originOf(url);
    if (!o) return url;
    return o->Scheme + "://" + o->Host + ":" + o->Port;
}

bool redirectAllowed(long status, const std::string& from, const std::string& to) {
    if (status != 307 && status != 308) return false;
    const auto a = originOf(from);
    const auto b = originOf(to);
    if (!a || !b || a->Host != b->Host) return false;
    if (a->Scheme == b->Scheme) return a->Port == b->Port;
    return a->Scheme == "http" && b->Scheme == "https";
}

std::string withoutUserinfo(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string withoutUserinfoIn(std::string_view text, std::initializer_list<std::string_view> urls) {
    std::string out(text);
    // The URLs we gave the client, wherever it quotes them whole.
    for (auto url : urls) {
        if (url.empty()) continue;
        const std::string clean = withoutUserinfo(url);
        if (clean == url) continue;
        for (size_t at = out.find(url); at != std::string::npos;
             at = out.find(url, at + clean.size()))
            out.replace(at, url.size(), clean);
    }
    // Then any other "scheme://user:password@" the text holds.
    for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
        const size_t start = at + 3;
        const size_t end = out.find_first_of("/?#'\" <>\t\r\n", start);
        const size_t sign =
            out.substr(start, end == std::string::npos ? std::string::npos : end - start)
                .rfind('@');
        if (sign != std::string::npos) out.erase(start, sign + 1);
    }
    return out;
}

proxyVariables proxyEnvironment() {
    return {environmentValue("HTTPS_PROXY"), environmentValue("https_proxy"),
            environmentValue("HTTP_PROXY"),  environmentValue("http_proxy"),
            environmentValue("NO_PROXY"),    environmentValue("no_proxy")};
}

proxyChoice chooseProxy(std::string_view scheme, const proxyVariables& vars) {
    const auto either = [](const std::string& upper, const std::string& lower) {
        return upper.empty() ? lower : upper;
    };
    proxyChoice choice;
    choice.Proxy = scheme == "https" ? either(vars.HttpsUpper, vars.HttpsLower)
                                     : either(vars.HttpUpper, vars.HttpLower);
    bool everything = false;
    const std::string extra = noProxyEntries(either(vars.NoUpper, vars.NoLower), everything);
    // libcurl honours "*" only as the whole list.
    choice.NoProxy = everything ? "*" : std::string(loopback) + extra;
    return choice;
}

} // namespace nimbrel
