#pragma once
// The few operating-system calls the program makes, behind one seam so that another
// system needs only another implementation of this header.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace nimbrel::platform {

inline constexpr char pathSeparator = '/';

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// The host name the system reports; an error when it cannot be had.
Result<std::string> hostName();

// The per-user configuration directory; an error when there is none to be found.
Result<std::string> userConfigDirectory();

// Whole file; nothing (and no error) when the file or a directory on its path is missing.
// Only a regular file of at most `limit` bytes is read: a FIFO, a device or a huge file at
// the path is an error at once, never a hang or an exhausted memory.
Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit);

// An error when something exists at `path` that is not a regular file (a FIFO, a device, a
// directory); no error when it is one, or when nothing is there.
Status checkNotSpecialFile(const std::string& path);

// An error when no file could be created in directory `path`: it, or the nearest of its
// parents that exists, is not a directory this process may write in.
Status checkWritableDirectory(const std::string& path);

// Creates `path` and its missing parents, each new one for the owner alone.
Status makeOwnerDirectories(const std::string& path);

// Replaces `path` with a new file for the owner alone holding `bytes`, flushed to disk.
// A link or any other file already at `path` is removed first, never followed.
Status writeOwnerFile(const std::string& path, std::string_view bytes);

// Renames `from` over `to` and flushes the directory entry to disk.
Status renameDurably(const std::string& from, const std::string& to);

// A reader that goes away (`nimbrel-link status | head -1`) must not end the process with a
// signal: writes then fail quietly and the exit status stays the command's own.
void ignoreBrokenPipes();

// Writes all of `bytes` to standard output (1) or standard error (2); failures are dropped.
void writeAll(int stream, std::string_view bytes);

// Reads up to `size` bytes from standard input; 0 at the end of input.
Result<size_t> readStandardInput(char* buffer, size_t size);

// An exclusive lock on a directory, shared by every process of this user that asks for the
// same directory; released when the value is destroyed (or the process dies).
struct DirectoryLock {
    int handle = -1;
    DirectoryLock() = default;
    explicit DirectoryLock(int h) : handle(h) {}
    DirectoryLock(DirectoryLock&& other) noexcept : handle(std::exchange(other.handle, -1)) {}
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();
};

// Waits at most `patience` for the lock on an existing directory.
Result<DirectoryLock> lockDirectory(const std::string& path, std::chrono::milliseconds patience);

// The lock when it is free right now; nothing when another process holds it.
Result<std::optional<DirectoryLock>> tryLockDirectory(const std::string& path);

} // namespace nimbrel::platform
