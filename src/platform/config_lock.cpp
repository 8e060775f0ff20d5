// SPDX-License-Identifier: Apache-2.0
// The configuration lock, the same on every system: a lock on the save's temporary file
// (`file` + ".new"), which exists only while a run holds it. Each system's own attempt at it
// is in config_lock_posix.cpp and config_lock_windows.cpp; here are the waiting, the
// locks this process holds, and letting go.

#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/config_lock_system.hpp"
#include "platform/platform.hpp"

namespace nimbrel::platform {
namespace {

// The locks this process holds: the handle of each one's temporary file, the path it was
// asked by (as save names that file), and whether a save has renamed the file into place,
// after which it is no longer the lock's to remove.
struct heldLock {
    std::intptr_t Handle;
    std::string Path;
    bool Renamed = false;
};
std::mutex heldLocksGuard;
std::vector<heldLock> heldLocks;

void release(std::intptr_t handle) {
    if (handle == noLockHandle) return;
    std::string path;
    bool renamed = false;
    {
        const std::lock_guard guard(heldLocksGuard);
        for (auto at = heldLocks.begin(); at != heldLocks.end(); ++at)
            if (at->Handle == handle) {
                path = std::move(at->Path);
                renamed = at->Renamed;
                heldLocks.erase(at);
                break;
            }
    }
    unlockTemporaryFile(handle, path, renamed);
}

} // namespace

std::intptr_t heldLockHandle(const std::string& path) {
    const std::lock_guard guard(heldLocksGuard);
    for (const auto& held : heldLocks)
        if (!held.Renamed && held.Path == path) return held.Handle;
    return noLockHandle;
}

void noteLockFileRenamed(std::intptr_t handle) {
    const std::lock_guard guard(heldLocksGuard);
    for (auto& held : heldLocks)
        if (held.Handle == handle) held.Renamed = true;
}

ConfigFileLock& ConfigFileLock::operator=(ConfigFileLock&& other) noexcept {
    if (this != &other) {
        release(handle);
        handle = std::exchange(other.handle, noLockHandle);
    }
    return *this;
}

ConfigFileLock::~ConfigFileLock() {
    release(handle);
}

std::string lockTimeoutText(const std::string& file, std::chrono::milliseconds patience) {
    return "could not lock " + parentDirectory(file) + " within " +
           std::to_string(patience.count() / 1000) +
           "s \u2014 another nimbrel-link is still using the configuration";
}

Result<std::optional<ConfigFileLock>> tryLockConfigFile(const std::string& file) {
    const std::string path = file + ".new";
    // A file that went while it was being locked is no sign of a holder: try again at once.
    for (int round = 0; round < 16; ++round) {
        bool settled = true;
        auto held = lockTemporaryFile(path, settled);
        if (!held) return std::unexpected(held.error());
        if (*held) {
            const std::lock_guard guard(heldLocksGuard);
            heldLocks.push_back(heldLock{**held, path});
            return std::optional(ConfigFileLock(**held));
        }
        if (settled) break;
    }
    return std::optional<ConfigFileLock>();
}

Result<std::optional<ConfigFileLock>> lockConfigFile(const std::string& file,
                                                     std::chrono::milliseconds patience) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + patience;
    // Seeded by the moment, which differs between the runs that meet here.
    std::minstd_rand jitter(static_cast<unsigned>(start.time_since_epoch().count()));
    for (;;) {
        auto held = tryLockConfigFile(file);
        if (!held || *held) return held;
        if (std::chrono::steady_clock::now() >= deadline) return held;
        // Holders keep the lock for milliseconds; a short, varied pause avoids lockstep.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + jitter() % 8));
    }
}

} // namespace nimbrel::platform
