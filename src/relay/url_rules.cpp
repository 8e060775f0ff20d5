// SPDX-License-Identifier: Apache-2.0
// What a relay URL may do.

#include "relay/url_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// A parsed URL, or nothing when libcurl's parser refuses it.
UrlHandle parsedUrl(std::string_view url, unsigned flags = 0) {
    UrlHandle parsed(curl_url());
    // libcurl would see only the part before a NUL.
    if (!parsed || url.find('\0') != std::string_view::npos ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK)
        return nullptr;
    return parsed;
}

std::optional<std::string> partOf(CURLU* parsed, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(parsed, which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out = value;
    curl_free(value);
    return out;
}

// A URL's parts as far as redirects care. An IPv6 zone ("%eth0") names another interface,
// so another peer: it is part of the origin.
struct origin {
    std::string Scheme, Host, Zone, Port;
};

std::optional<origin> originOf(const std::string& url) {
    const UrlHandle parsed = parsedUrl(url);
    if (!parsed) return std::nullopt;
    auto scheme = partOf(parsed.get(), CURLUPART_SCHEME);
    auto host = partOf(parsed.get(), CURLUPART_HOST);
    auto port = partOf(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return origin{lowerAscii(*scheme), lowerAscii(*host),
                  partOf(parsed.get(), CURLUPART_ZONEID).value_or(""), *port};
}

// Where the userinfo of the URL that starts at text[from] ends: just after its "@", or
// `from` itself when it has none. `start` is where its authority starts (after "//").
// By the URL grammar alone, whether or not the URL parses: the authority ends at the first
// "/", "?" or "#" and its userinfo at the last "@" before that. Anything after the
// authority is the rest of the URL and stays as given, "@" or not, so that a URL is never
// shown as another one. (A password must escape those characters; one that does not makes
// a URL whose authority ends inside it, and that has no password.)
size_t userinfoEnd(std::string_view url, size_t start) {
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const size_t at = url.substr(start, end - start).rfind('@');
    return at == std::string_view::npos ? start : start + at + 1;
}

// Whether the text is an IP address of the loopback network: 127.0.0.0/8 written as a
// dotted quad, ::1, or either written as an IPv4-mapped IPv6 address (::ffff:127.0.0.1,
// ::ffff:7f00:1). libcurl's parser gives IPv4 in dotted form whatever form it was written in.
std::optional<std::array<uint8_t, 4>> ipv4Of(std::string_view text) {
    std::array<uint8_t, 4> out{};
    size_t part = 0;
    for (size_t at = 0; part < 4; ++part) {
        size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view digits = text.substr(at, end - at);
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        out[part] = static_cast<uint8_t>(value);
        if (end == text.size()) return part == 3 ? std::optional(out) : std::nullopt;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::array<uint8_t, 16>> ipv6Of(std::string_view text) {
    std::vector<uint16_t> head, tail;
    bool compressed = false;
    std::optional<std::array<uint8_t, 4>> dotted;
    size_t at = 0;
    if (text.starts_with("::")) {
        compressed = true;
        at = 2;
    }
    while (at < text.size()) {
        size_t end = text.find(':', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view group = text.substr(at, end - at);
        auto& groups = compressed ? tail : head;
        if (group.find('.') != std::string_view::npos) {
            dotted = ipv4Of(group);
            if (!dotted || end != text.size()) return std::nullopt;
            groups.push_back(static_cast<uint16_t>((*dotted)[0] << 8 | (*dotted)[1]));
            groups.push_back(static_cast<uint16_t>((*dotted)[2] << 8 | (*dotted)[3]));
            break;
        }
        if (group.empty() || group.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            const char l = static_cast<char>(c | 0x20);
            if (c >= '0' && c <= '9')
                value = value * 16 + static_cast<unsigned>(c - '0');
            else if (l >= 'a' && l <= 'f')
                value = value * 16 + static_cast<unsigned>(l - 'a' + 10);
            else
                return std::nullopt;
        }
        groups.push_back(static_cast<uint16_t>(value));
        if (end == text.size()) break;
        if (text.substr(end).starts_with("::")) {
            if (compressed) return std::nullopt;
            compressed = true;
            at = end + 2;
        } else {
            at = end + 1;
            if (at == text.size()) return std::nullopt; // a final single ":"
        }
    }
    const size_t count = head.size() + tail.size();
    if (compressed ? count > 7 : count != 8) return std::nullopt;
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < head.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        const size_t k = 8 - tail.size() + i;
        out[2 * k] = static_cast<uint8_t>(tail[i] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(tail[i]);
    }
    return out;
}

} // namespace

std::string relayCallUrl(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

Result<relayTarget> checkRelayUrl(const std::string& url) {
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
    return relayTarget{scheme, partOf(parsed.get(), CURLUPART_HOST).value_or("")};
}

bool redirectAllowed(long status, const std::string& from, const std::string& to) {
    if (status != 307 && status != 308) return false;
    const auto a = originOf(from);
    const auto b = originOf(to);
    if (!a || !b || a->Host != b->Host) return false;
    if (a->Zone != b->Zone) return false;
    if (a->Scheme == b->Scheme) return a->Port == b->Port;
    return a->Scheme == "http" && b->Scheme == "https";
}

std::string withoutUserinfo(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const size_t end = userinfoEnd(url, start);
    return std::string(url.substr(0, start)) + std::string(url.substr(end));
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
    // Then any other "scheme://user:password@" the text holds, each URL running to the next
    // blank, quote or angle bracket.
    for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
        size_t from = at;
        while (from > 0 && (isAlpha(out[from - 1]) || (out[from - 1] >= '0' && out[from - 1] <= '9') ||
                            out[from - 1] == '+' || out[from - 1] == '-' || out[from - 1] == '.'))
            --from;
        size_t end = out.find_first_of("'\" <>\t\r\n", at + 3);
        if (end == std::string::npos) end = out.size();
        const std::string_view url = std::string_view(out).substr(from, end - from);
        const size_t cut = userinfoEnd(url, at + 3 - from);
        out.erase(at + 3, cut - (at + 3 - from));
    }
    return out;
}

bool isLoopbackHost(std::string_view host) {
    std::string h = lowerAscii(host);
    if (h.ends_with('.')) h.pop_back(); // the root of the DNS, written out
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
        if (const size_t zone = h.find('%'); zone != std::string::npos) h.erase(zone);
        const auto v6 = ipv6Of(h);
        if (!v6) return false;
        const auto& b = *v6;
        const bool zeros = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
        if (zeros && b[10] == 0 && b[11] == 0)
            return std::all_of(b.begin() + 12, b.begin() + 15, [](uint8_t x) { return x == 0; }) &&
                   b[15] == 1; // ::1
        return zeros && b[10] == 0xff && b[11] == 0xff && b[12] == 127; // ::ffff:127.0.0.0/104
    }
    const auto v4 = ipv4Of(h);
    return v4 && (*v4)[0] == 127;
}

proxyVariables proxyEnvironment() {
    proxyVariables vars{environmentValue("HTTPS_PROXY"), environmentValue("https_proxy"),
                        environmentValue("HTTP_PROXY"),  environmentValue("http_proxy"),
                        environmentValue("NO_PROXY"),    environmentValue("no_proxy")};
    if (!vars.HttpsUpper.empty() || !vars.HttpsLower.empty() || !vars.HttpUpper.empty() ||
        !vars.HttpLower.empty())
        return vars;
    const platform::systemProxySetting system = platform::systemProxy();
    if (system.Proxies.empty()) return vars;
    proxyVariables fromSystem = systemProxyVariables(system.Proxies, system.Bypass);
    if (!vars.NoUpper.empty() || !vars.NoLower.empty()) {
        fromSystem.NoUpper = vars.NoUpper;
        fromSystem.NoLower = vars.NoLower;
        fromSystem.PlainNamesDirect = false;
    }
    return fromSystem;
}

proxyVariables systemProxyVariables(std::string_view proxies, std::string_view bypass) {
    // Entries are split by ";" and white space alike.
    const auto eachEntry = [](std::string_view list, auto&& take) {
        size_t at = 0;
        while (at < list.size()) {
            const size_t end = std::min(list.find_first_of("; \t\r\n", at), list.size());
            if (end > at) take(list.substr(at, end - at));
            at = end + 1;
        }
    };
    const auto asUrl = [](std::string_view proxy) {
        return proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy)
                                                           : std::string(proxy);
    };
    proxyVariables vars;
    eachEntry(proxies, [&](std::string_view entry) {
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            // One proxy for every scheme; one named for a scheme keeps its own.
            if (vars.HttpsUpper.empty()) vars.HttpsUpper = asUrl(entry);
            if (vars.HttpUpper.empty()) vars.HttpUpper = asUrl(entry);
            return;
        }
        const std::string scheme = lowerAscii(entry.substr(0, equals));
        const std::string_view proxy = entry.substr(equals + 1);
        if (proxy.empty()) return;
        if (scheme == "https") vars.HttpsUpper = asUrl(proxy);
        if (scheme == "http") vars.HttpUpper = asUrl(proxy);
    });
    std::string direct;
    eachEntry(bypass, [&](std::string_view entry) {
        if (entry == "<local>") {
            vars.PlainNamesDirect = true;
            return;
        }
        std::string name(entry);
        if (name.starts_with("*.")) {
            name.erase(0, 1); // ".example.org": the domain and every name under it
        } else if (name.ends_with(".*")) {
            // "10.*", "192.168.*": an IPv4 network, when the rest are whole octets.
            std::string octets = name.substr(0, name.size() - 2);
            const size_t known = static_cast<size_t>(std::count(octets.begin(), octets.end(), '.')) + 1;
            for (size_t i = known; i < 4; ++i)
                octets += ".0";
            if (known < 4 && ipv4Of(octets)) name = octets + "/" + std::to_string(known * 8);
        }
        if (!direct.empty()) direct += ',';
        direct += name;
    });
    vars.NoUpper = direct;
    return vars;
}

proxyChoice chooseProxy(const relayTarget& target, const proxyVariables& vars) {
    const auto either = [](const std::string& upper, const std::string& lower) {
        return upper.empty() ? lower : upper;
    };
    proxyChoice choice;
    bool everything = false;
    const std::string extra = noProxyEntries(either(vars.NoUpper, vars.NoLower), everything);
    // libcurl honours "*" only as the whole list.
    choice.NoProxy = everything ? "*" : std::string(loopback) + extra;
    // Loopback is this machine: whatever form its address takes, no proxy may stand between.
    if (isLoopbackHost(target.Host)) return choice;
    if (vars.PlainNamesDirect && !target.Host.starts_with('[') &&
        target.Host.find('.') == std::string::npos)
        return choice;
    choice.Proxy = target.Scheme == "https" ? either(vars.HttpsUpper, vars.HttpsLower)
                                            : either(vars.HttpUpper, vars.HttpLower);
    return choice;
}

} // namespace nimbrel
