// SPDX-License-Identifier: Apache-2.0
// Delivery: one alert to every selected phone, one after another, with the bookkeeping.

#include <map>

#include "commands/bookkeeping.hpp"
#include "commands/commands.hpp"
#include "commands/deliver_records.hpp"
#include "commands/seal_ahead.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "relay/post.hpp"

namespace nimbrel {
namespace {

// Applies this run's bookkeeping to the file as other runs may have left it meanwhile:
// links forgotten since are not brought back, links enrolled since are kept, and nothing
// older overwrites what a later run recorded. `before` is the configuration as decoded from
// `loadedFrom`, the file's bytes when this run read it. Gives the lock's error when another
// run kept the file from us; any other failure to save loses this run's bookkeeping without
// a word. The save is a bookkeeping one: a power cut may cost this run's record, never the
// links.
std::optional<Error> saveBookkeeping(const config& c, config& before, std::string_view loadedFrom,
                                     const std::vector<outcome>& outcomes) {
    auto lock = lockConfig(std::chrono::seconds(5));
    if (!lock) return lock.error();
    auto bytes = readConfigFile();
    if (!bytes) return std::nullopt; // a file we cannot read is not ours to overwrite
    auto current = configNow(*bytes, loadedFrom, std::move(before));
    if (!current) return std::nullopt;
    mergeBookkeeping(*c.Links, outcomes, linksOf(*current));
    (void)save(*current, durability::Bookkeeping);
    return std::nullopt;
}

// The order in which to serve the selected links (positions in `selected`): grouped by the
// relay's origin, the groups in the order of their first link and each group in link
// order, so that every relay's connection is opened once and serves all its links before
// the next relay's, whatever the order of the links in the file.
std::vector<size_t> relayOrder(const std::vector<link>& links,
                               const std::vector<size_t>& selected) {
    std::map<std::string, size_t> groupOf;
    std::vector<std::vector<size_t>> groups;
    for (size_t k = 0; k < selected.size(); ++k) {
        const link& l = links[selected[k]];
        const std::string origin = relayOrigin(relayCallUrl(l.Relay, "/i/" + l.ID));
        const auto [at, added] = groupOf.try_emplace(origin, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(k);
    }
    std::vector<size_t> order;
    order.reserve(selected.size());
    for (const auto& group : groups)
        order.insert(order.end(), group.begin(), group.end());
    return order;
}

} // namespace

delivery send(config& c, std::string_view loadedFrom, const std::string& to, const alert& a) {
    config before = c;
    delivery result;
    std::vector<outcome> outcomes;
    auto& links = linksOf(c);
    std::vector<size_t> selected;
    for (size_t i = 0; i < links.size(); ++i)
        if (to.empty() || equalFold(to, links[i].Name)) selected.push_back(i);
    // Each link's problem, if any, at the link's place: the problems are told in link order
    // whatever the order of the posts.
    std::vector<std::optional<std::string>> problems(selected.size());
    const std::vector<size_t> order = relayOrder(links, selected);
    std::vector<size_t> serving; // link indices, in the order of the posts
    serving.reserve(order.size());
    for (const size_t k : order)
        serving.push_back(selected[k]);
    sealAhead envelopes;
    startSealing(envelopes, links, serving, a);
    for (const size_t k : order) {
        const size_t i = selected[k];
        link& l = links[i];
        // Only LastErr, LastSent and LastRead change below, which seal does not read.
        auto envelope = nextEnvelope(envelopes);
        auto answer = envelope ? post(relayCallUrl(l.Relay, "/i/" + l.ID), *envelope,
                                      "application/octet-stream", l.Write)
                               : Result<std::string>(std::unexpected(envelope.error()));
        if (!answer) {
            l.LastErr = answer.error().text;
            problems[k] = l.Name + ": " + answer.error().text;
            outcomes.push_back({i, false, nowSeconds()});
            continue;
        }
        l.LastSent = nowSeconds();
        l.LastErr.clear();
        ++result.Count;
        outcomes.push_back({i, true, l.LastSent});
        receipt r;
        if (!json::decodeInto(*answer, r)) r.ReadAgo = -1;
        if (r.ReadAgo < 0) {
            l.LastRead = 0;
            problems[k] = l.Name +
                          ": taken, but that phone has never collected anything \u2014 "
                          "open Nimbrel on it once";
            continue;
        }
        const int64_t now = nowSeconds();
        l.LastRead = now - r.ReadAgo;
        if (r.ReadAgo > secondsPerWeek)
            problems[k] = l.Name + ": taken, but that phone last collected anything " +
                          agoText(static_cast<WideInt>(r.ReadAgo) * 1'000'000'000) +
                          " \u2014 check it is still set up";
    }
    for (auto& problem : problems)
        if (problem) result.Problems.push_back(std::move(*problem));
    result.LockError = saveBookkeeping(c, before, loadedFrom, outcomes);
    return result;
}

} // namespace nimbrel
