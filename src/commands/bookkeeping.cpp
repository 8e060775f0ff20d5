// SPDX-License-Identifier: Apache-2.0
#include "commands/bookkeeping.hpp"

#include <functional>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace nimbrel {
namespace {

// What makes a link the same link: everything enrolment gives it.
using identity = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view,
                            std::string_view, std::string_view, int64_t>;

identity identityOf(const link& l) {
    return {l.Name, l.Relay, l.ID, l.Write, l.Pub, l.LID, l.Enrolled};
}

struct identityHash {
    size_t operator()(const identity& k) const {
        size_t h = std::hash<int64_t>{}(std::get<6>(k));
        const auto mix = [&](std::string_view s) {
            h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
        };
        mix(std::get<0>(k));
        mix(std::get<1>(k));
        mix(std::get<2>(k));
        mix(std::get<3>(k));
        mix(std::get<4>(k));
        mix(std::get<5>(k));
        return h;
    }
};

constexpr size_t none = static_cast<size_t>(-1);
constexpr int64_t never = std::numeric_limits<int64_t>::min();

bool sameBookkeeping(const link& a, const link& b) {
    return a.LastSent == b.LastSent && a.LastRead == b.LastRead && a.LastErr == b.LastErr &&
           a.LastErrAt == b.LastErrAt;
}

// A stored time as news to compare with: one ahead of the clock holds nothing back.
int64_t storedNews(int64_t at, int64_t now) {
    return at > now ? never : at;
}

// When the stored error happened: its own time, or, for one recorded without it, no later
// than the last delivery (a delivery clears the error).
int64_t storedErrorTime(const link& l, int64_t now) {
    if (l.LastErr.empty()) return never;
    return storedNews(l.LastErrAt != 0 ? l.LastErrAt : l.LastSent, now);
}

} // namespace

void mergeBookkeeping(const std::vector<link>& loaded, const std::vector<link>& mine,
                      const std::vector<outcome>& outcomes, std::vector<link>& current,
                      int64_t now) {
    // Where each identity first stands in the file, and from each place the next with it.
    // Sized by bucket count, not reserve(): reserve's arithmetic calls ceil() when optimised
    // for size, and that alone would load the maths library into every run.
    std::unordered_map<identity, size_t, identityHash> first(current.size());
    std::vector<size_t> next(current.size(), none);
    for (size_t i = current.size(); i-- > 0;) {
        auto [at, added] = first.try_emplace(identityOf(current[i]), i);
        if (!added) {
            next[i] = at->second;
            at->second = i;
        }
    }
    // Which of the copies of its identity each of our links is.
    std::unordered_map<identity, size_t, identityHash> seen(mine.size());
    std::vector<size_t> rank(mine.size());
    for (size_t i = 0; i < mine.size(); ++i)
        rank[i] = seen[identityOf(mine[i])]++;
    for (const outcome& o : outcomes) {
        const link& ours = mine[o.Index];
        const auto found = first.find(identityOf(ours));
        if (found == first.end()) continue;
        size_t at = found->second;
        for (size_t r = rank[o.Index]; r > 0 && at != none; --r)
            at = next[at];
        if (at == none) continue;
        link& target = current[at];
        if (sameBookkeeping(target, loaded[o.Index])) {
            target.LastSent = ours.LastSent;
            target.LastRead = ours.LastRead;
            target.LastErr = ours.LastErr;
            target.LastErrAt = ours.LastErrAt;
            continue;
        }
        const int64_t sentAt = storedNews(target.LastSent, now);
        const int64_t errorAt = storedErrorTime(target, now);
        if (o.Delivered) {
            if (o.At >= sentAt) {
                target.LastSent = ours.LastSent;
                target.LastRead = ours.LastRead;
            }
            if (o.At >= errorAt) {
                target.LastErr.clear();
                target.LastErrAt = 0;
            }
        } else if (o.At >= sentAt && o.At >= errorAt) {
            target.LastErr = ours.LastErr;
            target.LastErrAt = ours.LastErrAt;
        }
    }
}

} // namespace nimbrel
