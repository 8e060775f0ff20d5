// SPDX-License-Identifier: Apache-2.0
#pragma once
// The envelopes of one delivery run, sealed on a second thread a few links ahead of the
// posts. Sealing is most of the processor's work in a run and a post mostly waits for the
// relay, so each phone's envelope is made while the post before it waits for its answer.
// The posts themselves stay one at a time, in the same order.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "relay/seal.hpp"
#include "state/config.hpp"

namespace nimbrel {

struct sealAhead {
    const std::vector<link>* Links = nullptr; // read only: the caller changes other fields
    const std::vector<size_t>* Order = nullptr; // indices into Links, in the order of use
    const alert* Alert = nullptr;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::optional<Result<std::string>>> Ready; // by place in Order
    size_t Taken = 0;   // envelopes handed out so far
    bool Stop = false;  // the caller wants no more
    std::thread Worker; // not running when the envelopes are sealed on the caller's thread

    sealAhead() = default;
    sealAhead(const sealAhead&) = delete;
    sealAhead& operator=(const sealAhead&) = delete;
    ~sealAhead();
};

// At most this many envelopes wait sealed for their post (each up to about 60 KiB).
inline constexpr size_t sealWindow = 8;

// Starts sealing `a` for links[order[0]], links[order[1]], ... The links, the order and the
// alert must outlive `s`, and the fields of the links that seal reads must not change.
void startSealing(sealAhead& s, const std::vector<link>& links, const std::vector<size_t>& order,
                  const alert& a);

// The next envelope in the order (or seal's error for it), waiting for it when needed.
// Called once for each place in the order, no more.
Result<std::string> nextEnvelope(sealAhead& s);

} // namespace nimbrel
