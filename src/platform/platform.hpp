// SPDX-License-Identifier: Apache-2.0
#pragma once
// The few operating-system calls the program makes, behind one seam so that another
// system needs only another implementation of this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace nimbrel::platform {

// --- path syntax: pure text, but this system's ---

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
inline constexpr char pathListSeparator = ';'; // between the directories of a list
// Windows takes either slash; there is no certificate bundle file, but a system store; and
// a proxy may ask for Windows sign-in, which answers as the signed-in user (SSPI).
inline constexpr bool bothSlashesSeparate = true;
inline constexpr bool systemCertificateStore = true;
inline constexpr bool proxySignIn = true;
#else
inline constexpr char pathSeparator = '/';
inline constexpr char pathListSeparator = ':';
inline constexpr bool bothSlashesSeparate = false;
inline constexpr bool systemCertificateStore = false;
inline constexpr bool proxySignIn = false;
#endif

inline constexpr bool isPathSeparator(char c) {
    return c == pathSeparator || (bothSlashesSeparate && c == '/');
}

// How much of `path` names its volume and root, which lexical clean-up must keep as it is:
// the leading slash here; on Windows a drive with its root ("C:" and a separator), a bare
// drive (relative to that drive's directory) or a UNC share (two separators, server,
// share, separator). 0 for a relative path.
size_t pathRootLength(std::string_view path);

// The directory part of `path`: its root for a file at the root, "." for a bare file name.
std::string parentDirectory(const std::string& path);

// --- the network ---

// The proxy that the system itself is set to use for programs like this one, where it keeps
// such a setting (on Windows WinHTTP's, as `netsh winhttp show proxy` shows it), in the
// system's own words: the proxy list ("host:port", or "http=host:port;https=host:port") and
// the bypass list ("*.example.org;<local>"). Both empty where there is none, or it says to
// go direct. Asked once per process.
struct systemProxySetting {
    std::string Proxies;
    std::string Bypass;
};
systemProxySetting systemProxy();

// --- the process ---

// The program's arguments as UTF-8, its own name first.
std::vector<std::string> arguments(int argc, char** argv);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// Sets an environment variable of this process, or removes it (nothing); for tests.
void setEnvironment(const char* name, const std::optional<std::string>& value);

// Whether the file or directory at `path` is open to its owner alone: mode 0600 for a
// file and 0700 for a directory here, an ACL granting the user alone on Windows.
Result<bool> isOwnerOnly(const std::string& path);

// The host name the system reports; an error when it cannot be had.
Result<std::string> hostName();

// The per-user configuration directory; an error when there is none to be found.
Result<std::string> userConfigDirectory();

// Whole file; nothing (and no error) when the file or a directory on its path is missing.
// Only a regular file of at most `limit` bytes is read: a FIFO, a device or a huge file at
// the path is an error at once, never a hang or an exhausted memory.
Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit);

// Whether directory `path` holds certificates under OpenSSL's hash names ("5ad8a5d6.0":
// eight hexadecimal digits, a dot, a number), so that a certificate can be found by its
// subject's hash without reading the others. False when the directory cannot be read.
bool holdsCertificateHashLinks(const std::string& path);

// What the system's own check made of a TLS server's certificate chain.
enum class ChainVerdict {
    Trusted,
    UnknownIssuer, // no chain to a trusted root could be built
    UntrustedRoot, // the chain ends in a root that is not trusted
    NotTimeValid,  // a certificate of the chain has expired or is not valid yet
    Revoked,       // its issuer revoked a certificate of the chain
    Distrusted,    // a certificate of the chain is explicitly distrusted
    WrongUsage,    // not a certificate for a TLS server
    BadSignature,  // a signature in the chain does not hold
    Invalid,       // anything else, or no check could be made
};

// On a system that keeps a certificate store of its own (systemCertificateStore): checks a
// TLS server's certificate chain (DER; the server's own certificate first, then the ones it
// sent) as the system checks them for its own programs: against its trusted roots, with the
// intermediate authorities it holds or fetches, its distrusted certificates and revocation;
// fetching over the network takes about `patience` at most. The host name is not looked at
// here. Elsewhere there is no such check: always Invalid.
ChainVerdict verifyServerChain(const std::vector<std::string>& certificates,
                               std::chrono::milliseconds patience);

// An error when no file could be created in directory `path`: it, or the nearest of its
// parents that exists, is not a directory this process may write in.
Status checkWritableDirectory(const std::string& path);

// Whether `path` names an existing directory.
bool directoryExists(const std::string& path);

// An error when something stands at `path` that writeOwnerFile could not remove to make its
// new file (a directory); no error when nothing is there or it could be removed.
Status checkRemovable(const std::string& path);

// Creates `path` and its missing parents, each new one for the owner alone.
Status makeOwnerDirectories(const std::string& path);

// Replaces `path` with a new file for the owner alone holding `bytes`, flushed to disk.
// A link or any other file already at `path` is removed first, never followed.
Status writeOwnerFile(const std::string& path, std::string_view bytes);

// Renames `from` over `to` and flushes the directory entry to disk.
Status renameDurably(const std::string& from, const std::string& to);

// Renames `from` over `to`, leaving the directory entry to the system's own write-back: after
// a power cut the directory may still name the old file, never a missing or partial one as
// long as `from` was flushed first.
Status renameLazily(const std::string& from, const std::string& to);

// A reader that goes away (`nimbrel-link status | head -1`) must not end the process with a
// signal: writes then fail quietly and the exit status stays the command's own.
void ignoreBrokenPipes();

// Writes all of `bytes` to standard output (1) or standard error (2); failures are dropped.
void writeAll(int stream, std::string_view bytes);

// Reads up to `size` bytes from standard input; 0 at the end of input.
Result<size_t> readStandardInput(char* buffer, size_t size);

// The lock that runs changing the configuration file at `file` hold from their load to their
// save: exclusive, met by every process that asks for the same file whatever its session or
// privileges, and released when the value is destroyed or its process dies. It is a lock
// on the save's temporary file (`file` + ".new": an flock here, a byte-range lock on
// Windows), made for the lock and removed with it, so that it needs no more right than the
// save itself (a directory of mode 0300 serves) and no run leaves the file behind. While it
// is held, this process's writeOwnerFile and renames of that file go through the lock, and
// the save's rename of it into place ends what the lock keeps out. A holder that dies
// leaves at most that file (as a save that fails half-way may), which the next holder takes
// over and empties at once.
struct ConfigFileLock {
    std::intptr_t handle = -1; // a descriptor or a file handle; -1 for none
    ConfigFileLock() = default;
    explicit ConfigFileLock(std::intptr_t h) : handle(h) {}
    ConfigFileLock(ConfigFileLock&& other) noexcept : handle(std::exchange(other.handle, -1)) {}
    ConfigFileLock& operator=(ConfigFileLock&& other) noexcept;
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;
    ~ConfigFileLock();
};

// Waits at most `patience` for the lock of the configuration file at `file`, whose
// directory exists: nothing when another process held it all that while; an error at once
// when it cannot be had for any other reason.
Result<std::optional<ConfigFileLock>> lockConfigFile(const std::string& file,
                                                     std::chrono::milliseconds patience);

// The lock when it is free right now; nothing when another process holds it.
Result<std::optional<ConfigFileLock>> tryLockConfigFile(const std::string& file);

// Why a wait of `patience` for the lock of the configuration file at `file` ended without it.
std::string lockTimeoutText(const std::string& file, std::chrono::milliseconds patience);

} // namespace nimbrel::platform
