// SPDX-License-Identifier: Apache-2.0
// Reading, writing and replacing files, on POSIX systems.

#include "platform/config_lock_system.hpp"
#include "platform/platform.hpp"
#include "platform/posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::platform {
namespace {

using posix::FileDescriptor;
using posix::systemError;

// Best effort: by now the rename has happened, so a failure here must not report the save
// as failed.
void syncDirectory(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// Writes all of `bytes` at the start of the empty file `fd` and flushes them to disk.
Status writeFlushed(int fd, const std::string& path, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("write", path, errno));
        }
        done += static_cast<size_t>(put);
    }
    if (::fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
    return {};
}

Status rename(const std::string& from, const std::string& to, bool durably) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(systemError("rename " + from, to, errno));
    if (const std::intptr_t held = heldLockHandle(from); held != noLockHandle)
        noteLockFileRenamed(held);
    if (durably) syncDirectory(parentDirectory(to));
    return {};
}

} // namespace

Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(systemError("open", path, errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(systemError("read", path, EISDIR));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(fail("read " + path + ": not a regular file"));
    const auto tooLarge = [&] {
        return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    };
    if (static_cast<uint64_t>(info.st_size) > limit) return std::unexpected(tooLarge());
    // Read straight into the result, with a byte to spare to see the end: a buffer on the
    // stack would add its pages to every run's memory.
    std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            // The file grew while it was read.
            if (size > limit) return std::unexpected(tooLarge());
            bytes.resize(std::min(limit + 1, size * 2));
        }
        ssize_t got = ::read(file.fd, bytes.data() + size, bytes.size() - size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("read", path, errno));
        }
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    if (size > limit) return std::unexpected(tooLarge());
    bytes.resize(size);
    return std::optional<std::string>(std::move(bytes));
}

Status checkWritableDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return std::unexpected(systemError("cannot write to", directory, errno));
        const std::string parent = parentDirectory(directory);
        if (parent == directory)
            return std::unexpected(systemError("cannot write to", directory, ENOENT));
        return checkWritableDirectory(parent);
    }
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(systemError("cannot write to", directory, ENOTDIR));
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(systemError("cannot write to", directory, errno));
    return {};
}

bool directoryExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status checkRemovable(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return std::unexpected(systemError("remove", path, EISDIR));
    return {};
}

Status makeOwnerDirectories(const std::string& path) {
    if (path.empty()) return {};
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(systemError("mkdir", path, ENOTDIR));
    }
    const std::string parent = parentDirectory(path);
    if (parent != path && parent != "." && parent != "/") {
        auto made = makeOwnerDirectories(parent);
        if (!made) return made;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(systemError("mkdir", path, errno));
    }
    // The umask may have taken bits away; the directory is the owner's alone, no more, no less.
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(systemError("chmod", path, errno));
    return {};
}

Status writeOwnerFile(const std::string& path, std::string_view bytes) {
    // The configuration lock's own file: made for the owner alone when the lock was taken.
    if (const std::intptr_t held = heldLockHandle(path); held != noLockHandle) {
        const int fd = static_cast<int>(held);
        if (::ftruncate(fd, 0) != 0) return std::unexpected(systemError("truncate", path, errno));
        auto written = writeFlushed(fd, path, bytes);
        // Part of a save (a full disk) may hold part of the credentials: none of it stays.
        if (!written && ::ftruncate(fd, 0) != 0) {
        } // the write's error is the one to tell
        return written;
    }
    // Start from a new inode: a stale file may have wider permissions or other links, and a
    // symbolic link here must not be followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(systemError("remove", path, errno));
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return std::unexpected(systemError("open", path, errno));
    Status written = ::fchmod(file.fd, 0600) == 0
                         ? writeFlushed(file.fd, path, bytes)
                         : Status(std::unexpected(systemError("chmod", path, errno)));
    if (!written) (void)::unlink(path.c_str());
    return written;
}

Status renameDurably(const std::string& from, const std::string& to) {
    return rename(from, to, true);
}

Status renameLazily(const std::string& from, const std::string& to) {
    return rename(from, to, false);
}

} // namespace nimbrel::platform
