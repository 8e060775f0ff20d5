// Delivery: one alert to every selected phone, one after another, with the bookkeeping.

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
};

// The position in `links` of the link that `old[index]` was: the same ID, and where IDs
// repeat, the same rank among the links with that ID.
std::optional<size_t> counterpart(const std::vector<link>& old, size_t index,
                                  const std::vector<link>& links) {
    size_t rank = 0;
    for (size_t i = 0; i < index; ++i)
        if (old[i].ID == old[index].ID) ++rank;
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].ID == old[index].ID && rank-- == 0) return i;
    return std::nullopt;
}

// Applies this run's bookkeeping to the file as other runs may have left it meanwhile:
// links forgotten since are not brought back, links enrolled since are kept.
std::optional<Error> saveBookkeeping(const config& c, const std::vector<outcome>& outcomes) {
    auto lock = lockConfig();
    if (!lock) return lock.error();
    auto current = load();
    if (!current) return std::nullopt; // a file we cannot read is not ours to overwrite
    const auto& old = *c.Links;
    auto& links = linksOf(*current);
    for (const auto& o : outcomes) {
        auto at = counterpart(old, o.index, links);
        if (!at) continue;
        link& target = links[*at];
        const link& mine = old[o.index];
        target.LastErr = mine.LastErr;
        if (o.delivered) {
            target.LastSent = mine.LastSent;
            target.LastRead = mine.LastRead;
        }
    }
    (void)save(*current); // a failed save loses only this run's bookkeeping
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
            outcomes.push_back({i, false});
            continue;
        }
        l.LastSent = nowSeconds();
        l.LastErr.clear();
        ++result.Count;
        outcomes.push_back({i, true});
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
