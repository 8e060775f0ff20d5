// SPDX-License-Identifier: Apache-2.0
// What a relay URL may do: schemes, origins, redirects, credentials in messages, proxies.

#include <gtest/gtest.h>

#include "relay/url_rules.hpp"

using namespace nimbrel;

TEST(CheckRelayUrl, OnlyHttpAndHttpsUrlsThatParse) {
    struct Case {
        std::string url;
        std::string scheme; // "" when an error is expected
        std::string error;
    } cases[] = {
        {"https://relay.example/i/abc", "https", ""},
        {"http://127.0.0.1:8080/x?y=1", "http", ""},
        {"HTTPS://Relay.Example/x", "https", ""},
        {"https://[::1]:443/x", "https", ""},
        {"http://h/%zz/../a", "http", ""}, // sent as it is, not our business to check
        // No scheme, or another scheme: nothing is sent.
        {"relay.example/x", "", "could not reach the relay: unsupported protocol scheme \"\""},
        {"", "", "could not reach the relay: unsupported protocol scheme \"\""},
        {"/i/abc", "", "could not reach the relay: unsupported protocol scheme \"\""},
        {"://h/x", "", "could not reach the relay: unsupported protocol scheme \"\""},
        {"1http://h/", "", "could not reach the relay: unsupported protocol scheme \"\""},
        {"ftp://h/x", "", "could not reach the relay: unsupported protocol scheme \"ftp\""},
        {"file:///etc/passwd", "",
         "could not reach the relay: unsupported protocol scheme \"file\""},
        {"FILE:///etc/passwd", "",
         "could not reach the relay: unsupported protocol scheme \"file\""},
        // Everything before the first colon is the scheme, dots included.
        {"relay.example:443/x", "",
         "could not reach the relay: unsupported protocol scheme \"relay.example\""},
        {"httpx://h/", "", "could not reach the relay: unsupported protocol scheme \"httpx\""},
        // Parse errors come back unchanged, with the URL shown safely.
        {"http://[::1", "", "parse \"http://[::1\": Bad IPv6 address"},
        {"http://h:99999/", "",
         "parse \"http://h:99999/\": Port number was not a decimal number between 0 and 65535"},
        {"http://h/a b", "", "parse \"http://h/a b\": Bad path"},
        {"https://", "", "parse \"https://\": No host part in the URL"},
        {"http:h/x", "", "parse \"http:h/x\": Unsupported number of slashes following scheme"},
        {"https://h/\x1b[2J", "", "parse \"https://h/\\x1b[2J\": Bad path"},
        {std::string("https://h/a\0@evil/", 18), "",
         "parse \"https://h/a\\x00@evil/\": Malformed input to a URL function"},
    };
    for (const auto& c : cases) {
        auto got = checkRelayUrl(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().text;
            EXPECT_EQ(got->Scheme, c.scheme) << c.url;
        } else {
            ASSERT_FALSE(got) << c.url;
            EXPECT_EQ(got.error().text, c.error) << c.url;
        }
    }
}

TEST(ChooseProxy, UpperCaseFirstLoopbackNeverProxied) {
    const std::string direct = "localhost,127.0.0.0/8,::1";
    const std::string https = "https://relay.example/x", http = "http://relay.example/x";
    struct Case {
        std::string url;
        proxyVariables vars;
        std::string proxy, noProxy;
    } cases[] = {
        {https, {}, "", direct},
        {https, {"http://UP:1", "http://low:2", "", "", "", ""}, "http://UP:1", direct},
        {https, {"", "http://low:2", "", "", "", ""}, "http://low:2", direct},
        // The other scheme's variables do not count.
        {https, {"", "", "http://p:3", "http://q:4", "", ""}, "", direct},
        {http, {"http://a:1", "http://b:2", "", "", "", ""}, "", direct},
        {http, {"", "", "http://UP:3", "http://low:4", "", ""}, "http://UP:3", direct},
        {http, {"", "", "", "http://low:4", "", ""}, "http://low:4", direct},
        {"HTTPS://RELAY.EXAMPLE/", {"p:1", "", "", "", "", ""}, "p:1", direct},
        // NO_PROXY before no_proxy; entries trimmed, empties dropped, IPv6 unbracketed.
        {https,
         {"p:1", "", "", "", " relay.example , ,.corp,[fd00::1], 10.0.0.0/8", "ignored"},
         "p:1",
         direct + ",relay.example,.corp,fd00::1,10.0.0.0/8"},
        {https, {"p:1", "", "", "", "", "low.example"}, "p:1", direct + ",low.example"},
        // libcurl understands "*" only as the whole list.
        {https, {"p:1", "", "", "", "relay.example, *", ""}, "p:1", "*"},
    };
    for (const auto& c : cases) {
        const auto got = chooseProxy(*checkRelayUrl(c.url), c.vars);
        EXPECT_EQ(got.Proxy, c.proxy) << c.url << " " << c.vars.NoUpper;
        EXPECT_EQ(got.NoProxy, c.noProxy) << c.url << " " << c.vars.NoUpper;
    }
}

// This machine is reached directly in every form its address takes.
TEST(ChooseProxy, LoopbackInEveryFormIsDirect) {
    const proxyVariables vars{"http://proxy:3128", "", "http://proxy:3128", "", "", ""};
    struct Case {
        std::string url;
        bool direct;
    } cases[] = {
        {"https://127.0.0.1:9/x", true},
        {"https://127.255.255.254/x", true},
        {"http://127.1/x", true}, // libcurl writes it out as 127.0.0.1
        {"https://localhost/x", true},
        {"https://LOCALHOST./x", true},
        {"https://relay.localhost/x", true},
        {"https://[::1]/x", true},
        {"https://[0:0:0:0:0:0:0:1]/x", true},
        {"https://[::ffff:127.0.0.1]:9/x", true},
        {"https://[::ffff:7f00:1]:9/x", true},
        {"https://[0::FFFF:7F12:3456]/x", true},
        {"https://[fe80::1%25lo]/x", false},
        {"https://128.0.0.1/x", false},
        {"https://[::ffff:128.0.0.1]/x", false},
        {"https://[::2]/x", false},
        {"https://[::127.0.0.1]/x", false},
        {"https://localhost.example/x", false},
        {"https://127.0.0.1.example/x", false},
    };
    for (const auto& c : cases) {
        const auto target = checkRelayUrl(c.url);
        ASSERT_TRUE(target) << c.url;
        EXPECT_EQ(chooseProxy(*target, vars).Proxy, c.direct ? "" : "http://proxy:3128") << c.url;
    }
}

// The system's own proxy setting (WinHTTP's on Windows), in the terms of the variables.
TEST(SystemProxy, TheSystemsListsInTheTermsOfTheVariables) {
    struct Case {
        std::string proxies, bypass;
        std::string https, http, noProxy;
        bool plainNamesDirect;
    } cases[] = {
        {"gw:3128", "", "http://gw:3128", "http://gw:3128", "", false},
        {"http=h:80;https=s:443", "", "http://s:443", "http://h:80", "", false},
        {"https=s:443 http=h:80", "", "http://s:443", "http://h:80", "", false},
        {"https=s:443;gw:1", "", "http://s:443", "http://gw:1", "", false},
        {"HTTPS=https://s:443;ftp=f:21;socks=k:1080", "", "https://s:443", "", "", false},
        {"gw:3128", "*.corp.example;<local>;10.*;192.168.*;relay.example;172.16.*.1",
         "http://gw:3128", "http://gw:3128",
         ".corp.example,10.0.0.0/8,192.168.0.0/16,relay.example,172.16.*.1", true},
    };
    for (const auto& c : cases) {
        const proxyVariables vars = systemProxyVariables(c.proxies, c.bypass);
        EXPECT_EQ(vars.HttpsUpper, c.https) << c.proxies;
        EXPECT_EQ(vars.HttpUpper, c.http) << c.proxies;
        EXPECT_EQ(vars.NoUpper, c.noProxy) << c.bypass;
        EXPECT_EQ(vars.PlainNamesDirect, c.plainNamesDirect) << c.bypass;
    }
    // "<local>": a name without a dot goes direct; a dotted one and an address do not.
    proxyVariables local = systemProxyVariables("gw:3128", "<local>");
    for (const auto& [url, direct] : {std::pair{"https://relay/x", true},
                                      std::pair{"https://relay.example/x", false},
                                      std::pair{"https://[fe80::1]/x", false}}) {
        const auto target = checkRelayUrl(url);
        ASSERT_TRUE(target) << url;
        EXPECT_EQ(chooseProxy(*target, local).Proxy, direct ? "" : "http://gw:3128") << url;
    }
}

TEST(WithoutUserinfo, CredentialsNeverReachAMessage) {
    struct Case {
        std::string url, shown;
    } urls[] = {
        {"https://user:pw@relay.example/relay", "https://relay.example/relay"},
        {"https://user@relay.example:8443/x?a=b@c", "https://relay.example:8443/x?a=b@c"},
        {"http://a:b@c@host/", "http://host/"},
        {"user:pw@proxy:3128", "proxy:3128"},
        {"https://relay.example/p@th", "https://relay.example/p@th"},
        {"no credentials here", "no credentials here"},
        // A password escapes "/", "?", "#" and "@"; where it does not, the authority ends
        // early by the grammar, and the rest of the URL stays as given, never shown as
        // another URL (an "@" in the path is the path's).
        {"http://u:pa%2Fss@proxy:3128", "http://proxy:3128"},
        {"https://u:p%3Fa%23s%40s@relay.example/relay/i/x", "https://relay.example/relay/i/x"},
        {"http://u:pa/ss@proxy:3128", "http://u:pa/ss@proxy:3128"},
        {"https://[x/a@b/relay/link", "https://[x/a@b/relay/link"},
        {"https://u@[x/a@b/relay", "https://[x/a@b/relay"},
        {"u:pa/ss@proxy:3128", "u:pa/ss@proxy:3128"},
    };
    for (const auto& c : urls)
        EXPECT_EQ(withoutUserinfo(c.url), c.shown) << c.url;

    // Inside a client's message: the URLs we gave it wherever they stand whole (even when
    // they do not parse), then any other scheme://user:password@.
    EXPECT_EQ(withoutUserinfoIn("Unsupported proxy syntax in 'us er:pw@h:1'", {"us er:pw@h:1"}),
              "Unsupported proxy syntax in 'h:1'");
    EXPECT_EQ(withoutUserinfoIn("went to 'https://u:p@a/x' and http://v:q@b", {}),
              "went to 'https://a/x' and http://b");
    EXPECT_EQ(withoutUserinfoIn("Failed to connect to a port 1", {"https://u:p@a/"}),
              "Failed to connect to a port 1");
    EXPECT_EQ(withoutUserinfoIn("Unsupported proxy syntax in 'http://u:p%2Fw@p:1': Bad port", {}),
              "Unsupported proxy syntax in 'http://p:1': Bad port");
    EXPECT_EQ(withoutUserinfoIn("at <https://u:p%3Fw@a/x> and x+y://u:p@b/c@d e", {}),
              "at <https://a/x> and x+y://b/c@d e");
}

TEST(RedirectAllowed, SameOriginOrHttpToHttpsOnTheSameHost) {
    struct Case {
        long status;
        std::string from, to;
        bool allowed;
    } cases[] = {
        {307, "https://r.example/i/a", "https://r.example/other/i/a", true},
        {308, "https://r.example/i/a", "https://R.EXAMPLE:443/x", true},
        {307, "http://r.example/i/a", "https://r.example:8443/i/a", true},
        {301, "https://r.example/i/a", "https://r.example/x", false},
        {302, "https://r.example/i/a", "https://r.example/x", false},
        {307, "https://r.example/i/a", "https://r.example:8443/x", false},
        {307, "https://r.example/i/a", "http://r.example/x", false},
        {307, "https://r.example/i/a", "https://evil.example/x", false},
        {307, "https://r.example/i/a", "ftp://r.example/x", false},
        {307, "https://r.example/i/a", "not a url", false},
        // An IPv6 zone names another interface, so another peer.
        {307, "https://[fe80::1%25eth0]/i/a", "https://[fe80::1%25eth0]/x", true},
        {307, "https://[fe80::1%25eth0]/i/a", "https://[fe80::1%25eth1]/x", false},
        {307, "https://[fe80::1%25eth0]/i/a", "https://[fe80::1]/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redirectAllowed(c.status, c.from, c.to), c.allowed) << c.status << " " << c.to;
}
