// SPDX-License-Identifier: Apache-2.0
// Envelopes sealed ahead on a second thread come out in the order asked for, each with its
// own link's result, and a run that stops early does not leave the thread behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/seal_ahead.hpp"

using namespace nimbrel;

namespace {

// A stored key of `bytes` zero bytes: seal refuses it with a text that names the length,
// so each link's result shows whose it is.
nimbrel::link brokenLink(size_t bytes) {
    nimbrel::link l;
    l.ID = "id-" + std::to_string(bytes);
    l.Pub = std::string((bytes + 2) / 3 * 4, 'A').substr(0, (bytes * 4 + 2) / 3);
    return l;
}

std::string refusal(size_t bytes) {
    return "the stored key is not a P-256 point: want 65 bytes, got " + std::to_string(bytes);
}

alert sample() {
    alert a;
    a.Sev = "sev2";
    a.Title = "t";
    a.At = 1;
    return a;
}

TEST(SealAhead, EachPlaceGetsItsOwnLinksResultInTheOrderGiven) {
    std::vector<nimbrel::link> links;
    for (size_t bytes = 1; bytes <= 60; ++bytes)
        links.push_back(brokenLink(bytes));
    // Far more than the window, in an order unlike the list's.
    std::vector<size_t> order;
    for (size_t i = 0; i < links.size(); i += 2)
        order.push_back(i);
    for (size_t i = links.size() - 1; i < links.size(); i -= 2)
        order.push_back(i);
    const alert a = sample();
    sealAhead s;
    startSealing(s, links, order, a);
    EXPECT_TRUE(s.Worker.joinable());
    for (const size_t i : order) {
        const auto envelope = nextEnvelope(s);
        ASSERT_FALSE(envelope);
        EXPECT_EQ(envelope.error().text, refusal(i + 1));
    }
}

TEST(SealAhead, OneLinkIsSealedOnTheCallersThread) {
    std::vector<nimbrel::link> links = {brokenLink(7)};
    const std::vector<size_t> order = {0};
    const alert a = sample();
    sealAhead s;
    startSealing(s, links, order, a);
    EXPECT_FALSE(s.Worker.joinable());
    const auto envelope = nextEnvelope(s);
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().text, refusal(7));
}

TEST(SealAhead, StoppingEarlyEndsTheThread) {
    std::vector<nimbrel::link> links(200, brokenLink(3));
    std::vector<size_t> order;
    for (size_t i = 0; i < links.size(); ++i)
        order.push_back(i);
    const alert a = sample();
    {
        sealAhead s;
        startSealing(s, links, order, a);
        (void)nextEnvelope(s);
        (void)nextEnvelope(s);
    } // would wait for ever if the thread kept waiting for room
    SUCCEED();
}

} // namespace
