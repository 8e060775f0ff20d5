// SPDX-License-Identifier: Apache-2.0
// What a relay URL may do: schemes, origins, redirects, credentials in messages, proxies.

#include <gtest/gtest.h>

#include "relay/url_rules.hpp"

using namespace nimbrel;

TEST(RelayUrlScheme, OnlyHttpAndHttpsUrlsThatParse) {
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
        auto got = relayUrlScheme(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().text;
            EXPECT_EQ(*got, c.scheme) << c.url;
        } else {
            ASSERT_FALSE(got) << c.url;
            EXPECT_EQ(got.error().text, c.error) << c.url;
        }
    }
}

TEST(ChooseProxy, UpperCaseFirstLoopbackNeverProxied) {
    const std::string direct = "localhost,127.0.0.0/8,::1";
    struct Case {
        std::string scheme;
        proxyVariables vars;
        std::string proxy, noProxy;
    } cases[] = {
        {"https", {}, "", direct},
        {"https", {"http://UP:1", "http://low:2", "", "", "", ""}, "http://UP:1", direct},
        {"https", {"", "http://low:2", "", "", "", ""}, "http://low:2", direct},
        // The other scheme's variables do not count.
        {"https", {"", "", "http://p:3", "http://q:4", "", ""}, "", direct},
        {"http", {"http://a:1", "http://b:2", "", "", "", ""}, "", direct},
        {"http", {"", "", "http://UP:3", "http://low:4", "", ""}, "http://UP:3", direct},
        {"http", {"", "", "", "http://low:4", "", ""}, "http://low:4", direct},
        // NO_PROXY before no_proxy; entries trimmed, empties dropped, IPv6 unbracketed.
        {"https",
         {"p:1", "", "", "", " relay.example , ,.corp,[fd00::1], 10.0.0.0/8", "ignored"},
         "p:1",
         direct + ",relay.example,.corp,fd00::1,10.0.0.0/8"},
        {"https", {"p:1", "", "", "", "", "low.example"}, "p:1", direct + ",low.example"},
        // libcurl understands "*" only as the whole list.
        {"https", {"p:1", "", "", "", "relay.example, *", ""}, "p:1", "*"},
    };
    for (const auto& c : cases) {
        const auto got = chooseProxy(c.scheme, c.vars);
        EXPECT_EQ(got.Proxy, c.proxy) << c.scheme << " " << c.vars.NoUpper;
        EXPECT_EQ(got.NoProxy, c.noProxy) << c.scheme << " " << c.vars.NoUpper;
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
}

TEST(RelayOrigin, UrlsThatCanShareAConnectionGiveOneOrigin) {
    struct Case {
        std::string url, origin;
    } cases[] = {
        {"https://relay.example/relay/i/abc", "https://relay.example:443"},
        {"HTTPS://Relay.Example:443/other/path?x=1", "https://relay.example:443"},
        {"https://user:pw@relay.example/relay", "https://relay.example:443"},
        {"https://relay.example:8443/relay", "https://relay.example:8443"},
        {"http://relay.example/relay", "http://relay.example:80"},
        {"https://127.0.0.1:9/relay", "https://127.0.0.1:9"},
        {"https://[::1]:9/relay", "https://[::1]:9"},
        // Not a URL: its own group, and post gives the error.
        {"relay.example/relay", "relay.example/relay"},
        {"https://[::1/relay", "https://[::1/relay"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relayOrigin(c.url), c.origin) << c.url;
}
