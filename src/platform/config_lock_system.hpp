// SPDX-License-Identifier: Apache-2.0
#pragma once
// Between the configuration lock's common part (config_lock.cpp) and each system's own
// (config_lock_posix.cpp, config_lock_windows.cpp), and the file calls that write and rename
// the lock's file through the lock.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace nimbrel::platform {

// No handle: -1 stands for none on every system.
inline constexpr std::intptr_t noLockHandle = -1;

// The handle of the lock this process holds on the temporary file `path` (as the lock was
// asked for it), or noLockHandle: writes and renames of that file go through it.
std::intptr_t heldLockHandle(const std::string& path);

// Records that the file of the held lock `handle` has been renamed into place: it is the
// configuration now, and letting go of the lock must leave it where it is.
void noteLockFileRenamed(std::intptr_t handle);

// One attempt at the lock on the temporary file `path`, without waiting: the handle that
// holds it; nothing when another process holds it. `settled` is set to false when the file
// changed under the attempt (its holder let go and removed or renamed it, or it was not a
// plain file of ours and was removed), so that another attempt at once may succeed. A file
// left by a run that died is taken over, emptied at once: it may hold a save's credentials.
Result<std::optional<std::intptr_t>> lockTemporaryFile(const std::string& path, bool& settled);

// Lets go of a lock that lockTemporaryFile took; its file is removed first unless `keepFile`
// (a save renamed it into place), so that a run leaves no temporary file behind.
void unlockTemporaryFile(std::intptr_t handle, const std::string& path, bool keepFile);

} // namespace nimbrel::platform
