// SPDX-License-Identifier: Apache-2.0
#include "commands/bookkeeping.hpp"

#include <map>
#include <string_view>
#include <utility>

namespace nimbrel {
namespace {

using linkKey = std::pair<std::string_view, std::string_view>;

linkKey keyOf(const link& l) {
    return {l.ID, l.Write};
}

} // namespace

void mergeBookkeeping(const std::vector<link>& mine, const std::vector<outcome>& outcomes,
                      std::vector<link>& current) {
    // Where each key stands in the file, in order, and which of its repeats each of ours is.
    std::map<linkKey, std::vector<size_t>> positions;
    for (size_t i = 0; i < current.size(); ++i)
        positions[keyOf(current[i])].push_back(i);
    std::map<linkKey, size_t> seen;
    std::vector<size_t> rank(mine.size());
    for (size_t i = 0; i < mine.size(); ++i)
        rank[i] = seen[keyOf(mine[i])]++;
    for (const outcome& o : outcomes) {
        const link& ours = mine[o.Index];
        const auto found = positions.find(keyOf(ours));
        if (found == positions.end() || rank[o.Index] >= found->second.size()) continue;
        link& target = current[found->second[rank[o.Index]]];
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

} // namespace nimbrel
