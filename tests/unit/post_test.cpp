// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "relay/post.hpp"
#include "relay/relay_errors.hpp"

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
