// SPDX-License-Identifier: Apache-2.0
#include "commands/bookkeeping.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace nimbrel {
namespace {

using linkKey = std::pair<std::string_view, std::string_view>;

linkKey keyOf(const link& l) {
    return {l.ID, l.Write};
}

struct keyHash {
    size_t operator()(const linkKey& k) const {
        const size_t a = std::hash<std::string_view>{}(k.first);
        return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15 + (a << 6) + (a >> 2));
    }
};

constexpr size_t none = static_cast<size_t>(-1);

} // namespace

void mergeBookkeeping(const std::vector<link>& mine, const std::vector<outcome>& outcomes,
                      std::vector<link>& current) {
    // Where each key first stands in the file, and from each place the next with that key.
    // Sized by bucket count, not reserve(): reserve's arithmetic calls ceil() when optimised
    // for size, and that alone would load the maths library into every run.
    std::unordered_map<linkKey, size_t, keyHash> first(current.size());
    std::vector<size_t> next(current.size(), none);
    for (size_t i = current.size(); i-- > 0;) {
        auto [at, added] = first.try_emplace(keyOf(current[i]), i);
        if (!added) {
            next[i] = at->second;
            at->second = i;
        }
    }
    // Which of the repeats of its key each of our links is.
    std::unordered_map<linkKey, size_t, keyHash> seen(mine.size());
    std::vector<size_t> rank(mine.size());
    for (size_t i = 0; i < mine.size(); ++i)
        rank[i] = seen[keyOf(mine[i])]++;
    for (const outcome& o : outcomes) {
        const link& ours = mine[o.Index];
        const auto found = first.find(keyOf(ours));
        if (found == first.end()) continue;
        size_t at = found->second;
        for (size_t r = rank[o.Index]; r > 0 && at != none; --r)
            at = next[at];
        if (at == none) continue;
        link& target = current[at];
        if (o.Delivered) {
            if (ours.LastSent <= target.LastSent) continue;
            target.LastSent = ours.LastSent;
            target.LastRead = ours.LastRead;
            target.LastErr.clear();
        } else if (target.LastSent <= o.At) {
            target.LastErr = ours.LastErr;
        }
    }
}

Result<config> configNow(const std::optional<std::string>& now, std::string_view loadedFrom,
                         config&& before) {
    if (!now) return config{};
    if (*now == loadedFrom) return std::move(before);
    return decodeConfig(*now);
}

} // namespace nimbrel
