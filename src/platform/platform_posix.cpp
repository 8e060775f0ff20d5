// SPDX-License-Identifier: Apache-2.0
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::platform {
namespace {

// Takes the code as an argument instead of reading errno, so a caller can pass a code for a
// condition it found itself, such as EISDIR or ENOTDIR.
Error systemError(std::string_view operation, std::string_view path, int code) {
    return systemErrorText(operation, path, std::strerror(code));
}

// Closes its descriptor when it leaves scope; -1 means there is none. Copies are deleted so one
// descriptor is never closed twice.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Cuts at the last '/': "/etc/app/x" gives "/etc/app", "/x" gives "/", and "x" gives ".". Only '/'
// counts as a separator here.
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Best effort: by now the rename has happened, so a failure here must not report the save
// as failed.
void syncDirectory(const std::string& directory) {
    // A directory opened read-only can still be fsynced, and that fsync makes the new entry from a
    // rename durable. If the open fails, the sync is skipped without any error.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

} // namespace

// Only a leading slash is a root: "/a" gives 1, "//a" gives 1, and "a" gives 0.
size_t pathRootLength(std::string_view path) {
    return path.starts_with('/') ? 1 : 0;
}

// The arguments are taken as the bytes the system passed, with no conversion.
std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The overwrite flag 1 replaces any value already set.
void setEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// lstat is used so a symbolic link is not followed; a link is neither a directory nor a regular
// file, so it gives false. The mask keeps the setuid, setgid and sticky bits, so a directory of
// mode 01700 is not owner-only.
Result<bool> isOwnerOnly(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(systemError("stat", path, errno));
    const unsigned mode = info.st_mode & 07777;
    return S_ISDIR(info.st_mode) ? mode == 0700 : S_ISREG(info.st_mode) && mode == 0600;
}

Result<std::string> hostName() {
    // The buffer is zeroed and one byte is kept back from gethostname, so the result stays
    // terminated even if a long name is truncated without a terminator.
    char buffer[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::unexpected(systemError("gethostname", "", errno));
    return std::string(buffer);
}

// A relative $XDG_CONFIG_HOME is ignored, and the code falls back to $HOME/.config. An empty $HOME
// counts as missing.
Result<std::string> userConfigDirectory() {
    auto xdg = environment("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
    auto home = environment("HOME");
    if (home && !home->empty()) return *home + "/.config";
    return failure("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(systemError("open", path, errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
    // A directory opens fine for reading, so it has to be caught after the open.
    if (S_ISDIR(info.st_mode)) return std::unexpected(systemError("read", path, EISDIR));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(fail("read " + path + ": not a regular file"));
    const auto tooLarge = [&] {
        return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    };
    // The size is checked before anything is allocated, so an oversized file costs no memory.
    if (static_cast<uint64_t>(info.st_size) > limit) return std::unexpected(tooLarge());
    // Read straight into the result, with a byte to spare to see the end: a buffer on the
    // stack would add its pages to every run's memory.
    std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            // The file grew while it was read.
            if (size > limit) return std::unexpected(tooLarge());
            // The buffer doubles but never goes past limit + 1. For example, with st_size 100 and
            // limit 150, the buffer starts at 101 bytes and then grows to min(151, 202) = 151. If
            // those 151 bytes fill, the check above gives tooLarge.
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

// The directory is closed by the unique_ptr on every return.
bool holdsCertificateHashLinks(const std::string& path) {
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Stops at the first one: the answer is wanted before every run's first handshake.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // Needing at least 10 characters ensures there is one or more characters after the dot;
        // all_of on an empty range would otherwise accept "0123abcd.". Only lowercase hexadecimal
        // letters match, so "0123ABCD.0" is skipped.
        if (name.size() < 10 || name[8] != '.') continue;
        if (std::all_of(name.begin(), name.begin() + 8, hex) &&
            std::all_of(name.begin() + 9, name.end(), digit))
            return true;
    }
    return false;
}

ChainVerdict verifyServerChain(const std::vector<std::string>&, std::chrono::milliseconds) {
    // No store of the system's own: OpenSSL checks against its files and directories.
    return ChainVerdict::Invalid;
}

// Walks up through missing directories with parentOf until one exists. When "/" or "." is missing,
// its parent is itself, and ENOENT is reported.
Status checkWritableDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return std::unexpected(systemError("cannot write to", directory, errno));
        const std::string parent = parentOf(directory);
        if (parent == directory)
            return std::unexpected(systemError("cannot write to", directory, ENOENT));
        return checkWritableDirectory(parent);
    }
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(systemError("cannot write to", directory, ENOTDIR));
    // X_OK is needed as well as W_OK, because creating an entry needs search permission on the
    // directory. access checks with the real user and group IDs.
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(systemError("cannot write to", directory, errno));
    return {};
}

// stat follows links, so a symbolic link to a directory counts as one.
bool directoryExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status checkRemovable(const std::string& path) {
    struct stat info {};
    // lstat is used because unlink removes a symbolic link itself, even one that points to a
    // directory; only a real directory is refused.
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
    const std::string parent = parentOf(path);
    // The recursion stops at ".", "/" and any path that is its own parent, since those need no
    // creating.
    if (parent != path && parent != "." && parent != "/") {
        auto made = makeOwnerDirectories(parent);
        if (!made) return made;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        // The directory may have been made by someone else between the stat and the mkdir. It is
        // accepted, and its mode is left as it was found.
        if (errno == EEXIST) return {};
        return std::unexpected(systemError("mkdir", path, errno));
    }
    // The umask may have taken bits away; the directory is the owner's alone, no more, no less.
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(systemError("chmod", path, errno));
    return {};
}

// O_EXCL makes the open fail if anything is put back at the path after the unlink. O_NOFOLLOW
// refuses a link even then.
Status writeOwnerFile(const std::string& path, std::string_view bytes) {
    // Start from a new inode: a stale file may have wider permissions or other links, and a
    // symbolic link here must not be followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(systemError("remove", path, errno));
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return std::unexpected(systemError("open", path, errno));
    // The umask may have removed bits from 0600 at creation; fchmod sets the mode exactly.
    if (::fchmod(file.fd, 0600) != 0) return std::unexpected(systemError("chmod", path, errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("write", path, errno));
        }
        done += static_cast<size_t>(put);
    }
    if (::fsync(file.fd) != 0) return std::unexpected(systemError("sync", path, errno));
    return {};
}

// rename replaces `to` atomically. The fsync of the directory holding `to` then makes the new
// entry survive a crash.
Status renameDurably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(systemError("rename " + from, to, errno));
    syncDirectory(parentOf(to));
    return {};
}

Status renameLazily(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(systemError("rename " + from, to, errno));
    return {};
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, which writeAll drops.
void ignoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

void writeAll(int stream, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(stream, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // Any error other than EINTR, or a write of zero bytes, drops the rest of the bytes.
        if (put <= 0) return;
        done += static_cast<size_t>(put);
    }
}

Result<size_t> readStandardInput(char* buffer, size_t size) {
    for (;;) {
        // A return of 0 means end of input; an interrupted read is tried again.
        ssize_t got = ::read(STDIN_FILENO, buffer, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return std::unexpected(systemError("read", "/dev/stdin", errno));
    }
}

ConfigFileLock& ConfigFileLock::operator=(ConfigFileLock&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor it is about to keep.
    if (this != &other) {
        if (handle >= 0) ::close(static_cast<int>(handle));
        handle = std::exchange(other.handle, -1);
    }
    return *this;
}

ConfigFileLock::~ConfigFileLock() {
    if (handle >= 0) ::close(static_cast<int>(handle)); // closing it releases the lock
}

// Takes an flock on the directory that holds `file`. The descriptor goes into the ConfigFileLock
// at once, so each error return closes it. O_CLOEXEC keeps child processes from inheriting the
// descriptor and holding the lock on after this one exits.
Result<std::optional<ConfigFileLock>> tryLockConfigFile(const std::string& file) {
    const std::string path = parentOf(file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("open", path, errno));
    ConfigFileLock lock(fd);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional(std::move(lock));
        // EWOULDBLOCK means another holder has the lock; that result is nothing rather than an
        // error.
        if (errno == EWOULDBLOCK) return std::optional<ConfigFileLock>();
        if (errno != EINTR) return std::unexpected(systemError("lock", path, errno));
    }
}

} // namespace nimbrel::platform
