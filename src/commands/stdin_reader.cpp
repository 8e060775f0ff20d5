// SPDX-License-Identifier: Apache-2.0
#include "commands/stdin_reader.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace nimbrel {
namespace {

// What the background reader hands over.
struct result {
    std::string b;
    std::optional<Error> err;
};

// A queue with room for exactly one result, shared by the reader and the command; whichever
// lets go last frees it, so an abandoned reader never touches freed memory.
struct resultSlot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<result> value;
};

void readAll(const std::shared_ptr<resultSlot>& slot) {
    result r;
    r.b.resize(maxStdinBytes);
    size_t got = 0;
    while (got < maxStdinBytes) {
        auto n = platform::readStandardInput(r.b.data() + got, maxStdinBytes - got);
        if (!n) {
            r.err = n.error();
            break;
        }
        if (*n == 0) break;
        got += *n;
    }
    r.b.resize(got);
    std::lock_guard guard(slot->lock);
    slot->value = std::move(r);
    slot->ready.notify_one();
}

} // namespace

std::string shortDuration(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0')
        fraction.pop_back();
    return std::to_string(ms / 1000) + "." + fraction + "s";
}

Result<std::string> readStdin(std::chrono::milliseconds limit) {
    auto slot = std::make_shared<resultSlot>();
    std::thread(readAll, slot).detach();
    std::unique_lock guard(slot->lock);
    if (!slot->ready.wait_for(guard, limit, [&] { return slot->value.has_value(); }))
        return failure("nothing arrived on stdin within " + shortDuration(limit) +
                       " \u2014 if you meant the flags, drop --stdin");
    result r = std::move(*slot->value);
    if (r.err) return std::unexpected(wrap("could not read stdin: ", *r.err));
    // A byte order mark alone, or UTF-16 white space, is as empty as nothing at all.
    std::string decoded;
    if (trimSpace(json::fromByteOrder(r.b, decoded)).empty())
        return failure("--stdin was given but stdin was empty");
    return std::move(r.b);
}

} // namespace nimbrel
