// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "relay/post.hpp"

using namespace nimbrel;

namespace {

const std::string dash = " \xE2\x80\x94 ";

} // namespace

TEST(RelayFailureText, StatusAndBodyGiveTheOperatorsText) {
    struct Case {
        long status;
        std::string body, text;
    } cases[] = {
        {401, R"({"error":"bad_token"})",
         "this machine was revoked from that phone" + dash + "enrol it again"},
        {400, R"({"Error":"bad_code"})",
         "that code is wrong, already used, or expired (they last half an hour)"},
        {429, R"({"error":"too_many_replies","retry":60})",
         "that phone has taken 200 alerts in the last hour" + dash +
             "collapse repeats before sending"},
        {507, R"({"error":"inbox_full"})",
         "that phone's board is full" + dash + "it has not been opened in a long time"},
        {413, R"({"error":"reply_too_large"})",
         "too large (64 KB): send a summary and a link, not the log"},
        {409, R"({"error":"too_many_links"})", "that phone has as many servers as it allows"},
        {429, R"({"error":"too_many_attempts"})",
         "too many enrolment attempts from this machine" + dash + "wait a while"},
        {429, R"({"error":"too_many_codes"})",
         "that phone has made too many codes in the last hour"},
        // Unknown codes are shown; codes match byte for byte.
        {409, R"({"error":"conflict"})", "the relay said 409 conflict"},
        {401, R"({"error":"BAD_TOKEN"})", "the relay said 401 BAD_TOKEN"},
        {401, R"({"error":"bad_token "})", "the relay said 401 bad_token "},
        // A later duplicate wins, whatever its case.
        {401, R"({"error":"conflict","ERROR":"bad_token"})",
         "this machine was revoked from that phone" + dash + "enrol it again"},
        // No usable code: the status alone.
        {404, R"({"error":""})", "the relay said 404"},
        {500, "<html><body>Internal Server Error</body></html>", "the relay said 500"},
        {502, "", "the relay said 502"},
        {300, "{}", "the relay said 300"},
        {400, R"({"error":5})", "the relay said 400"},
        {400, R"({"error":null})", "the relay said 400"},
        {400, R"(["bad_token"])", "the relay said 400"},
        {400, R"("bad_token")", "the relay said 400"},
        {400, R"({"error":"bad_token"} trailing)", "the relay said 400"},
        // A hostile relay cannot steer the terminal.
        {418, "{\"error\":\"x\\u001b[2J\\r\\ny\\u0007\"}",
         "the relay said 418 x\\x1b[2J\\r\\ny\\a"},
        {418, "{\"error\":\"\\u202eevil\"}", "the relay said 418 \\u202eevil"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relayFailureText(c.status, c.body), c.text) << c.status << " " << c.body;
    EXPECT_EQ(relayErrors.size(), 8u);
}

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

TEST(CheckHeaderValue, LineBreaksAndNulCannotSplitTheRequest) {
    EXPECT_TRUE(checkHeaderValue("Authorization", "abc-DEF_123.~+/="));
    EXPECT_TRUE(checkHeaderValue("Authorization", ""));
    for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
                            std::string("a\0b", 3)}) {
        auto got = checkHeaderValue("Authorization", bad);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "could not reach the relay: invalid value for the "
                                    "Authorization header: it holds a line break or NUL");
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
