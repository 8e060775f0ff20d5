// SPDX-License-Identifier: Apache-2.0
#include "commands/seal_ahead.hpp"

#include <system_error>

namespace nimbrel {
namespace {

// Worker loop: for place k it waits until k is less than Taken plus sealWindow, so at most eight
// envelopes sit sealed ahead. With Taken 0, places 0 to 7 seal at once and place 8 waits for the
// first hand-out. A set Stop ends it at its next wait.
void sealAll(sealAhead& s) {
    for (size_t k = 0; k < s.Order->size(); ++k) {
        {
            std::unique_lock<std::mutex> held(s.Lock);
            s.Changed.wait(held, [&] { return s.Stop || k < s.Taken + sealWindow; });
            if (s.Stop) return;
        }
        // Sealed without the lock so that nextEnvelope can take finished envelopes meanwhile.
        // Links, Order and Alert are read unlocked because the caller keeps them unchanged.
        auto envelope = seal((*s.Links)[(*s.Order)[k]], *s.Alert);
        {
            const std::lock_guard<std::mutex> held(s.Lock);
            s.Ready[k] = std::move(envelope);
        }
        s.Changed.notify_all();
    }
}

} // namespace

// Stop is set under the lock and the worker woken so it returns at its next wait rather than
// sealing the rest. An envelope already being sealed finishes before join returns.
sealAhead::~sealAhead() {
    if (!Worker.joinable()) return;
    {
        const std::lock_guard<std::mutex> held(Lock);
        Stop = true;
    }
    Changed.notify_all();
    Worker.join();
}

void startSealing(sealAhead& s, const std::vector<link>& links, const std::vector<size_t>& order,
                  const alert& a) {
    s.Links = &links;
    s.Order = &order;
    s.Alert = &a;
    // Sized before the worker starts, so its writes to Ready[k] never resize the vector under it.
    s.Ready.assign(order.size(), std::nullopt);
    // One envelope has nothing to overlap with.
    if (order.size() < 2) return;
    try {
        s.Worker = std::thread(sealAll, std::ref(s));
    } catch (const std::system_error&) {
        // No thread to be had: the caller's thread seals each envelope when it is wanted.
    }
}

// Without a worker the envelope is sealed here on the caller's thread. With one, the slot is
// emptied after the move so that its envelope is freed. Taken is raised under the lock, and the
// notify wakes a worker that is waiting for the window to move.
Result<std::string> nextEnvelope(sealAhead& s) {
    const size_t k = s.Taken;
    if (!s.Worker.joinable()) {
        ++s.Taken;
        return seal((*s.Links)[(*s.Order)[k]], *s.Alert);
    }
    std::unique_lock<std::mutex> held(s.Lock);
    s.Changed.wait(held, [&] { return s.Ready[k].has_value(); });
    Result<std::string> envelope = std::move(*s.Ready[k]);
    s.Ready[k].reset();
    ++s.Taken;
    held.unlock();
    s.Changed.notify_all();
    return envelope;
}

} // namespace nimbrel
