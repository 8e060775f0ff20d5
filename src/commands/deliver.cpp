// SPDX-License-Identifier: Apache-2.0
// Delivery: one alert to every selected phone, one after another, with the bookkeeping.

#include <set>

#include "commands/bookkeeping.hpp"
#include "commands/commands.hpp"
#include "commands/deliver_records.hpp"
#include "commands/seal_ahead.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "relay/post.hpp"

namespace nimbrel {
namespace {

// Applies this run's bookkeeping to the file as other runs may have left it meanwhile:
// links forgotten since are not brought back, links enrolled since are kept, and nothing
// older overwrites what a later run recorded. `loaded` is the configuration as decoded from
// `loadedFrom`, the file's bytes when this run read it. Gives an error only when another
// run held the lock all the while we waited; any other failure to save (a directory we may
// not write in, a full disk) loses this run's bookkeeping without a word. The save is a bookkeeping one: a power cut may cost this run's record, never the
// links.
std::optional<Error> saveBookkeeping(const config& c, const config& loaded,
                                     std::string_view loadedFrom,
                                     const std::vector<outcome>& outcomes) {
    constexpr auto patience = std::chrono::seconds(5);
    auto lock = lockConfig(patience);
    if (!lock) return std::nullopt; // no right to the file is no run's fault: not a word
    if (!*lock) return fail(lockTimeoutText(patience));
    auto bytes = readConfigFile();
    if (!bytes) return std::nullopt; // a file we cannot read is not ours to overwrite
    std::string updated;
    if (*bytes && **bytes == loadedFrom) {
        // Nobody wrote since this run read the file: its own record is the news.
        updated = encodeConfig(c);
    } else {
        auto current = *bytes ? decodeConfig(**bytes) : Result<config>(config{});
        if (!current) return std::nullopt;
        if (loaded.Links && c.Links)
            mergeBookkeeping(*loaded.Links, *c.Links, outcomes, linksOf(*current), nowSeconds());
        updated = encodeConfig(*current);
    }
    // Runs of one second often record the same news (a burst from a monitoring system): a
    // file that already says it, for its owner alone, is left alone, which spares the disk
    // flush of a save.
    if (*bytes && **bytes == updated && platform::isOwnerOnly(configPath()).value_or(false))
        return std::nullopt;
    (void)saveEncoded(updated, durability::Bookkeeping);
    return std::nullopt;
}

// How many relays the selected links reach, as their base URLs are written (two spellings
// of one relay count twice, which only keeps a connection more): a connection is kept open
// for each, since the posts go in link order and may alternate between them.
size_t relayCount(const std::vector<link>& links, const std::vector<size_t>& selected) {
    std::set<std::string> bases;
    for (const size_t i : selected)
        bases.insert(relayCallUrl(links[i].Relay, ""));
    return bases.size();
}

} // namespace

delivery send(config& c, std::string_view loadedFrom, const std::string& to, const alert& a) {
    const config loaded = c;
    delivery result;
    std::vector<outcome> outcomes;
    auto& links = linksOf(c);
    std::vector<size_t> selected;
    for (size_t i = 0; i < links.size(); ++i)
        if (to.empty() || equalFold(to, links[i].Name)) selected.push_back(i);
    keepConnections(relayCount(links, selected));
    sealAhead envelopes;
    startSealing(envelopes, links, selected, a);
    for (const size_t i : selected) {
        link& l = links[i];
        // Only LastErr, LastSent and LastRead change below, which seal does not read.
        auto envelope = nextEnvelope(envelopes);
        auto answer = envelope ? post(relayCallUrl(l.Relay, "/i/" + l.ID), *envelope,
                                      "application/octet-stream", l.Write)
                               : Result<std::string>(std::unexpected(envelope.error()));
        if (!answer) {
            l.LastErr = answer.error().text;
            l.LastErrAt = nowSeconds();
            result.Problems.push_back(l.Name + ": " + answer.error().text);
            outcomes.push_back({i, false, l.LastErrAt});
            continue;
        }
        l.LastSent = nowSeconds();
        l.LastErr.clear();
        l.LastErrAt = 0;
        ++result.Count;
        outcomes.push_back({i, true, l.LastSent});
        receipt r;
        if (!json::decodeInto(*answer, r)) r.ReadAgo = -1;
        if (r.ReadAgo < 0) {
            l.LastRead = 0;
            result.Problems.push_back(l.Name +
                                      ": taken, but that phone has never collected anything "
                                      "\u2014 open Nimbrel on it once");
            continue;
        }
        const int64_t now = nowSeconds();
        l.LastRead = now - r.ReadAgo;
        if (r.ReadAgo > secondsPerWeek)
            result.Problems.push_back(l.Name + ": taken, but that phone last collected anything " +
                                      agoText(static_cast<WideInt>(r.ReadAgo) * 1'000'000'000) +
                                      " \u2014 check it is still set up");
    }
    result.LockError = saveBookkeeping(c, loaded, loadedFrom, outcomes);
    return result;
}

} // namespace nimbrel
