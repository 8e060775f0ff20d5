// Delivery: one alert to every selected phone, one after another, with the bookkeeping.

#include <map>

#include "commands/commands.hpp"
#include "commands/deliver_records.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "relay/post.hpp"

namespace nimbrel {
namespace {

// What happened to one link, to be applied to the file as it stands when we save.
struct outcome {
    size_t index; // in the list as loaded before delivery
    bool delivered;
    int64_t at; // Unix seconds
};

// A link is the same link only with the same ID and the same write credential: a link
// enrolled again since we loaded is another link, and our outcome is not its news.
using linkKey = std::pair<std::string_view, std::string_view>;

linkKey keyOf(const link& l) {
    return {l.ID, l.Write};
}

// Applies this run's bookkeeping to the file as other runs may have left it meanwhile:
// links forgotten since are not brought back, links enrolled since are kept, and nothing
// older overwrites what a later run recorded. Gives the lock's error when another run kept
// the file from us; any other failure to save loses this run's bookkeeping without a word.
std::optional<Error> saveBookkeeping(const config& c, const std::vector<outcome>& outcomes) {
    auto lock = lockConfig(std::chrono::seconds(5));
    if (!lock) return lock.error();
    auto current = load();
    if (!current) return std::nullopt; // a file we cannot read is not ours to overwrite
    const auto& old = *c.Links;
    auto& links = linksOf(*current);
    // Where the same key repeats, the n-th of them in our list is the n-th in the file.
    std::map<linkKey, std::vector<size_t>> positions;
    for (size_t i = 0; i < links.size(); ++i)
        positions[keyOf(links[i])].push_back(i);
    std::map<linkKey, size_t> seen;
    std::vector<size_t> rank(old.size());
    for (size_t i = 0; i < old.size(); ++i)
        rank[i] = seen[keyOf(old[i])]++;
    for (const auto& o : outcomes) {
        const link& mine = old[o.index];
        auto found = positions.find(keyOf(mine));
        if (found == positions.end() || rank[o.index] >= found->second.size()) continue;
        link& target = links[found->second[rank[o.index]]];
        if (o.delivered) {
            if (mine.LastSent <= target.LastSent) continue;
            target.LastSent = mine.LastSent;
            target.LastRead = mine.LastRead;
            target.LastErr.clear();
        } else if (target.LastSent <= o.at) {
            target.LastErr = mine.LastErr;
        }
    }
    (void)save(*current);
    return std::nullopt;
}

} // namespace

delivery send(config& c, const std::string& to, const alert& a) {
    delivery result;
    std::vector<outcome> outcomes;
    auto& links = linksOf(c);
    for (size_t i = 0; i < links.size(); ++i) {
        link& l = links[i];
        if (!to.empty() && !equalFold(to, l.Name)) continue;
        auto envelope = seal(l, a);
        auto answer = envelope ? post(relayCallUrl(l.Relay, "/i/" + l.ID), *envelope,
                                      "application/octet-stream", l.Write)
                               : Result<std::string>(std::unexpected(envelope.error()));
        if (!answer) {
            l.LastErr = answer.error().text;
            result.Problems.push_back(l.Name + ": " + answer.error().text);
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
            result.Problems.push_back(l.Name +
                                      ": taken, but that phone has never collected anything \u2014 "
                                      "open Nimbrel on it once");
            continue;
        }
        const int64_t now = nowSeconds();
        l.LastRead = now - r.ReadAgo;
        if (r.ReadAgo > secondsPerWeek)
            result.Problems.push_back(l.Name + ": taken, but that phone last collected anything " +
                                      agoText(static_cast<WideInt>(r.ReadAgo) * 1'000'000'000) +
                                      " \u2014 check it is still set up");
    }
    result.LockError = saveBookkeeping(c, outcomes);
    return result;
}

} // namespace nimbrel
