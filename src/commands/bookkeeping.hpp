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
    int64_t At;     // Unix seconds of the attempt
};

// Applies `outcomes` about `mine` (the run's links, changed by the delivery) to `current`
// (the links in the file now); `loaded` is `mine` as the run loaded it.
//
// An outcome lands only on the same link: the same name, relay, ID, credential, key, LID and
// enrolment time, since a link enrolled again is another link; where such a link repeats,
// the n-th copy of ours is the n-th in the file. Links missing from `current` (forgotten
// meanwhile) are not brought back, and links new in it are kept.
//
// When the link's bookkeeping in the file is still what this run loaded, the run's news
// replaces it whole. Otherwise another run has recorded news since, and each piece of ours
// lands only when it is at least as new as what the file holds: a success's time and read
// time when the attempt is no older than the stored last delivery, the clearing of the
// stored error when it is no older than the stored error, a failure when it is no older than
// either. A stored time ahead of `now` (a clock that was set back) never holds news back.
// Time and memory grow in proportion to the number of links.
void mergeBookkeeping(const std::vector<link>& loaded, const std::vector<link>& mine,
                      const std::vector<outcome>& outcomes, std::vector<link>& current,
                      int64_t now);

} // namespace nimbrel
