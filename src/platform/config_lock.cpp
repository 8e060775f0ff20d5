// SPDX-License-Identifier: Apache-2.0
// Waiting for the configuration's lock: the same on every system, around each system's own
// attempt (tryLockConfigFile).

#include <random>
#include <thread>

#include "platform/platform.hpp"

namespace nimbrel::platform {
namespace {

// The directory part of a path, for the message: the root for a file at the root, "." for a
// bare file name.
std::string directoryOf(const std::string& path) {
    const size_t root = pathRootLength(path);
    size_t slash = path.size();
    while (slash > root && !isPathSeparator(path[slash - 1]))
        --slash;
    if (slash <= root) return root ? path.substr(0, root) : std::string(".");
    return path.substr(0, slash - 1);
}

// Why a run gave up waiting for the configuration's lock on `directory`.
std::string lockTimeoutText(std::string_view directory, std::chrono::milliseconds patience) {
    return "could not lock " + std::string(directory) + " within " +
           std::to_string(patience.count() / 1000) +
           "s \u2014 another nimbrel-link is still using the configuration";
}

} // namespace

Result<ConfigFileLock> lockConfigFile(const std::string& file,
                                      std::chrono::milliseconds patience) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + patience;
    // Seeded by the moment, which differs between the runs that meet here.
    std::minstd_rand jitter(static_cast<unsigned>(start.time_since_epoch().count()));
    for (;;) {
        auto held = tryLockConfigFile(file);
        if (!held) return std::unexpected(held.error());
        if (*held) return std::move(**held);
        if (std::chrono::steady_clock::now() >= deadline)
            return failure(lockTimeoutText(directoryOf(file), patience));
        // Holders keep the lock for milliseconds; a short, varied pause avoids lockstep.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + jitter() % 8));
    }
}

} // namespace nimbrel::platform
