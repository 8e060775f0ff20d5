// SPDX-License-Identifier: Apache-2.0
// The configuration lock on POSIX systems: an flock on the save's temporary file. The file
// needs only the right to make files in the directory, as the save itself does, so a
// directory that may be written in but not listed (mode 0300) serves as well as any.

#include "platform/config_lock_system.hpp"
#include "platform/posix.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::platform {
namespace {

using posix::FileDescriptor;
using posix::systemError;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes what stands at `path` and is no lock's file; nothing when it is gone already.
Status removeStray(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(systemError("remove", path, errno));
    return {};
}

} // namespace

Result<std::optional<std::intptr_t>> lockTemporaryFile(const std::string& path, bool& settled) {
    settled = true;
    // Only a plain file is opened: a FIFO or a device there is no lock's, and opening one
    // may wait or do something of its own. A directory cannot be removed to make the file.
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        if (S_ISDIR(there.st_mode)) return std::unexpected(systemError("remove", path, EISDIR));
        if (auto removed = removeStray(path); !removed) return std::unexpected(removed.error());
        settled = false;
        return std::nullopt;
    }
    FileDescriptor file(::open(path.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               0600));
    if (file.fd < 0) {
        const int code = errno;
        if (code == EISDIR) return std::unexpected(systemError("remove", path, EISDIR));
        // Something else took the name between the look and the open: look again.
        if (code == ELOOP || code == ENXIO || code == EWOULDBLOCK) {
            settled = false;
            return std::nullopt;
        }
        // A file we may not open (another user's) is held by nobody we could wait for.
        return std::unexpected(systemError("open", path, code));
    }
    for (;;) {
        if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) return std::unexpected(systemError("lock", path, errno));
    }
    // A holder that let go meanwhile removed its file or renamed it into place: a lock on it
    // keeps nobody out.
    struct stat mine {};
    if (::fstat(file.fd, &mine) != 0 || ::lstat(path.c_str(), &there) != 0 ||
        !sameFile(mine, there)) {
        settled = false;
        return std::nullopt;
    }
    // Left by a run that died: taken over only when it is a plain file of ours with no other
    // name, whose content a save would write anyway. Anything else goes, and a new one is made.
    if (!S_ISREG(mine.st_mode) || mine.st_nlink != 1 || mine.st_uid != ::geteuid()) {
        if (auto removed = removeStray(path); !removed) return std::unexpected(removed.error());
        settled = false;
        return std::nullopt;
    }
    if (::ftruncate(file.fd, 0) != 0) return std::unexpected(systemError("truncate", path, errno));
    if ((mine.st_mode & 07777) != 0600 && ::fchmod(file.fd, 0600) != 0)
        return std::unexpected(systemError("chmod", path, errno));
    return static_cast<std::intptr_t>(file.release());
}

void unlockTemporaryFile(std::intptr_t handle, const std::string& path, bool keepFile) {
    // Removed while still locked: a run that opened it meanwhile finds, once it has the lock,
    // that the name no longer leads to it, and makes a new one.
    if (!keepFile) ::unlink(path.c_str());
    ::close(static_cast<int>(handle)); // closing it releases the lock
}

} // namespace nimbrel::platform
