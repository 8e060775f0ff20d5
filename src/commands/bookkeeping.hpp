// SPDX-License-Identifier: Apache-2.0
#pragma once
// A delivery run's bookkeeping, applied to the configuration file as other runs may have
// left it meanwhile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/config.hpp"

namespace nimbrel {

// What happened to one link in this run.
struct outcome {
    size_t Index;   // in the run's own list of links
    bool Delivered; // the relay took the alert
    int64_t At;     // Unix seconds
};

// Applies `outcomes` about `mine` (the run's links, as loaded and then changed by the
// delivery) to `current` (the links in the file now). An outcome lands only on the same
// link: the same ID and the same write credential, since a link enrolled again since the
// run loaded is another link, and where that pair repeats, the n-th of them in `mine` is
// the n-th in `current`. A success lands only when newer than the stored last delivery, a
// failure only when the stored last delivery is not newer than the failure: no older news
// overwrites what a later run recorded. Links missing from `current` (forgotten meanwhile)
// are not brought back, and links new in it are kept. Time and memory grow in proportion to
// the number of links (a key that repeats r times costs up to r steps per outcome).
void mergeBookkeeping(const std::vector<link>& mine, const std::vector<outcome>& outcomes,
                      std::vector<link>& current);

// The configuration as the file holds it now, for the bookkeeping to be merged into: `now`
// is the file's bytes (nothing when there is no file), `before` what this run decoded from
// `loadedFrom`, the bytes it read at its start. When the file still holds exactly those
// bytes, `before` is handed back rather than decoded again: decoding is most of the cost of
// a save at a thousand links.
Result<config> configNow(const std::optional<std::string>& now, std::string_view loadedFrom,
                         config&& before);

} // namespace nimbrel
