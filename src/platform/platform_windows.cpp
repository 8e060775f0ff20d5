// SPDX-License-Identifier: Apache-2.0
// The operating-system calls on Windows. Text crosses this seam as UTF-8; Windows is asked
// in UTF-16, never through the ANSI code page, so that names and messages survive whole.

#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <memory>
#include <random>
#include <thread>

namespace nimbrel::platform {
namespace {

std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// The system's own message for an error code, without its final full stop and line break.
Error systemError(std::string_view operation, std::string_view path, DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string reason =
        length ? narrow(std::wstring_view(buffer, length)) : "error " + std::to_string(code);
    if (buffer) ::LocalFree(buffer);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return systemErrorText(operation, path, std::move(reason));
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};

bool isMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string parentOf(const std::string& path) {
    const size_t root = pathRootLength(path);
    size_t slash = path.size();
    while (slash > root && !isPathSeparator(path[slash - 1]))
        --slash;
    if (slash <= root) return root ? path.substr(0, root) : std::string(".");
    return path.substr(0, slash - 1);
}

// A security descriptor that lets the current user alone in: a protected DACL, so that
// nothing is inherited from the directory above, with one entry for the user's SID.
// Directories pass it on to what is made inside them.
struct OwnerOnly {
    std::unique_ptr<void, LocalFreer> descriptor;
    SECURITY_ATTRIBUTES attributes{};
};

Result<OwnerOnly> ownerOnly(bool directory) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::unexpected(systemError("open the process token", "", ::GetLastError()));
    Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::unexpected(systemError("read the process token", "", ::GetLastError()));
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return std::unexpected(systemError("read the user's SID", "", ::GetLastError()));
    std::unique_ptr<void, LocalFreer> sidText(sid);
    const std::wstring sddl =
        std::wstring(L"D:P(A;") + (directory ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return std::unexpected(systemError("make an owner-only ACL", "", ::GetLastError()));
    OwnerOnly out;
    out.descriptor.reset(descriptor);
    out.attributes.nLength = sizeof out.attributes;
    out.attributes.lpSecurityDescriptor = descriptor;
    out.attributes.bInheritHandle = FALSE;
    return out;
}

// The named mutex that stands for the lock on a directory: one name per directory, taken
// from its full path without regard to case, as Windows compares paths.
Result<Handle> directoryMutex(const std::string& path) {
    std::wstring full(MAX_PATH, L'\0');
    const std::wstring asked = wide(path);
    DWORD n =
        ::GetFullPathNameW(asked.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n > full.size()) {
        full.resize(n);
        n = ::GetFullPathNameW(asked.c_str(), n, full.data(), nullptr);
    }
    if (n == 0) return std::unexpected(systemError("open", path, ::GetLastError()));
    full.resize(n);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    ::CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
    uint64_t hash = 1469598103934665603ull; // FNV-1a over the UTF-16 code units
    for (wchar_t c : full) {
        hash ^= static_cast<uint16_t>(c == L'/' ? L'\\' : c);
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Local\\nimbrel-link-%016llx", static_cast<unsigned long long>(hash));
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (!mutex) return std::unexpected(systemError("lock", path, ::GetLastError()));
    return Handle(mutex);
}

// The last error of a replace that another process's open handle may have got in the way
// of; such a handle is held for moments only.
bool isPassing(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION;
}

} // namespace

size_t pathRootLength(std::string_view path) {
    const auto sep = [&](size_t i) { return i < path.size() && isPathSeparator(path[i]); };
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return sep(2) ? 3 : 2;
    if (sep(0) && sep(1) && path.size() > 2 && !sep(2)) {
        // \\server\share\ : the server, then the share, then their separator.
        size_t at = 2;
        while (at < path.size() && !sep(at))
            ++at;
        if (at == path.size()) return at;
        ++at;
        while (at < path.size() && !sep(at))
            ++at;
        return at < path.size() ? at + 1 : at;
    }
    return sep(0) ? 1 : 0;
}

std::vector<std::string> arguments(int, char**) {
    // The arguments the C runtime made are in the ANSI code page: ask again in UTF-16.
    int count = 0;
    std::unique_ptr<void, LocalFreer> list(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::string> out;
    auto** args = static_cast<wchar_t**>(list.get());
    for (int i = 0; args && i < count; ++i)
        out.push_back(narrow(args[i]));
    return out;
}

std::optional<std::string> environment(const char* name) {
    const std::wstring key = wide(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    size = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
    value.resize(size);
    return narrow(value);
}

void setEnvironment(const char* name, const std::optional<std::string>& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

Result<bool> isOwnerOnly(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const DWORD code =
        ::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return std::unexpected(systemError("read the ACL of", path, code));
    std::unique_ptr<void, LocalFreer> held(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    if (!dacl || !(control & SE_DACL_PROTECTED) || dacl->AceCount != 1) return false;
    void* ace = nullptr;
    if (!::GetAce(dacl, 0, &ace)) return false;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto mine = ownerOnly(false);
    if (!mine) return std::unexpected(mine.error());
    // The one entry must be for this user: compare with the SID our own descriptor names.
    PACL own = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(mine->descriptor.get(), &present, &own, &defaulted);
    void* ownAce = nullptr;
    if (!own || !::GetAce(own, 0, &ownAce)) return false;
    return ::EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                      &static_cast<ACCESS_ALLOWED_ACE*>(ownAce)->SidStart) != FALSE;
}

Result<std::string> hostName() {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size))
        return std::unexpected(systemError("GetComputerNameEx", "", ::GetLastError()));
    name.resize(size);
    return narrow(name);
}

Result<std::string> userConfigDirectory() {
    auto appData = environment("AppData");
    if (appData && !appData->empty()) return *appData;
    return failure("%AppData% is not defined");
}

Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit) {
    // Every share flag: a reader must never keep a writer from replacing the file.
    Handle file(::CreateFileW(wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (isMissing(code)) return std::optional<std::string>();
        const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(fail("read " + path + ": is a directory"));
        return std::unexpected(systemError("open", path, code));
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return std::unexpected(fail("read " + path + ": not a regular file"));
    const auto tooLarge = [&] {
        return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    };
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size))
        return std::unexpected(systemError("stat", path, ::GetLastError()));
    if (static_cast<uint64_t>(size.QuadPart) > limit) return std::unexpected(tooLarge());
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size.QuadPart));
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr))
            return std::unexpected(systemError("read", path, ::GetLastError()));
        if (got == 0) break;
        if (bytes.size() + got > limit) return std::unexpected(tooLarge());
        bytes.append(chunk, got);
    }
    return std::optional<std::string>(std::move(bytes));
}

Status checkNotSpecialFile(const std::string& path) {
    const std::wstring name = wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Devices (NUL, CON, a pipe) have no attributes to read, files that are missing neither.
        if (isMissing(::GetLastError())) return {};
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Handle file(::CreateFileW(name.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE || ::GetFileType(file.get()) == FILE_TYPE_DISK)
            return {};
    }
    return failure(path + " is not a regular file");
}

bool holdsCertificateHashLinks(const std::string&) {
    // Windows keeps its trusted roots in the system's certificate store, which the relay
    // exchange asks directly when no CA file or directory is named.
    return false;
}

Status checkWritableDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    const DWORD attributes = ::GetFileAttributesW(wide(directory).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        const std::string parent = parentOf(directory);
        if (!isMissing(code) || parent == directory)
            return std::unexpected(systemError("cannot write to", directory, code));
        return checkWritableDirectory(parent);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(systemError("cannot write to", directory, ERROR_DIRECTORY));
    // Access rights on Windows are a matter of ACLs, groups and privileges: the one sure
    // test is to make a file there, which goes again when its handle closes.
    std::wstring probe = wide(directory);
    probe += L"\\.nimbrel-link-probe-";
    probe += std::to_wstring(::GetCurrentProcessId());
    Handle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::unexpected(systemError("cannot write to", directory, ::GetLastError()));
    return {};
}

bool directoryExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Status checkRemovable(const std::string& path) {
    // DeleteFileW refuses a directory with "access denied".
    if (directoryExists(path))
        return std::unexpected(systemError("remove", path, ERROR_ACCESS_DENIED));
    return {};
}

Status makeOwnerDirectories(const std::string& path) {
    if (path.empty()) return {};
    const std::wstring name = wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return std::unexpected(systemError("mkdir", path, ERROR_DIRECTORY));
    }
    const std::string parent = parentOf(path);
    if (parent != path && parent != "." && parent.size() > pathRootLength(parent)) {
        auto made = makeOwnerDirectories(parent);
        if (!made) return made;
    }
    auto security = ownerOnly(true);
    if (!security) return std::unexpected(security.error());
    if (!::CreateDirectoryW(name.c_str(), &security->attributes)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ALREADY_EXISTS) return {};
        return std::unexpected(systemError("mkdir", path, code));
    }
    return {};
}

Status writeOwnerFile(const std::string& path, std::string_view bytes) {
    // Start from a new file: a stale one may carry a wider ACL or be a link elsewhere.
    const std::wstring name = wide(path);
    if (!::DeleteFileW(name.c_str()) && !isMissing(::GetLastError()))
        return std::unexpected(systemError("remove", path, ::GetLastError()));
    auto security = ownerOnly(false);
    if (!security) return std::unexpected(security.error());
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &security->attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::unexpected(systemError("open", path, ::GetLastError()));
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(file.get(), bytes.data() + done, want, &put, nullptr))
            return std::unexpected(systemError("write", path, ::GetLastError()));
        done += put;
    }
    if (!::FlushFileBuffers(file.get()))
        return std::unexpected(systemError("sync", path, ::GetLastError()));
    return {};
}

namespace {

Status moveOver(const std::string& from, const std::string& to, DWORD flags) {
    const std::wstring source = wide(from);
    const std::wstring target = wide(to);
    // A reader that opened the old file without FILE_SHARE_DELETE (an editor, a virus
    // scanner) blocks the replace for a moment: try again for a little while.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | flags))
            return {};
        const DWORD code = ::GetLastError();
        if (!isPassing(code) || attempt == 100)
            return std::unexpected(systemError("rename " + from, to, code));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

Status renameDurably(const std::string& from, const std::string& to) {
    return moveOver(from, to, MOVEFILE_WRITE_THROUGH);
}

Status renameLazily(const std::string& from, const std::string& to) {
    return moveOver(from, to, 0);
}

void ignoreBrokenPipes() {
    // Windows sends no signal for a pipe whose reader has gone: the write just fails.
}

void writeAll(int stream, std::string_view bytes) {
    HANDLE out = ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode)) {
        // A console shows UTF-16; through the code page an em dash would come out garbled.
        const std::wstring text = wide(bytes);
        size_t done = 0;
        while (done < text.size()) {
            DWORD put = 0;
            const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 8192));
            if (!::WriteConsoleW(out, text.data() + done, want, &put, nullptr) || put == 0) return;
            done += put;
        }
        return;
    }
    // A pipe or a file gets the bytes as they are: UTF-8, and "\n" line ends.
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(out, bytes.data() + done, want, &put, nullptr) || put == 0) return;
        done += put;
    }
}

Result<size_t> readStandardInput(char* buffer, size_t size) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return size_t{0};
    DWORD got = 0;
    if (!::ReadFile(in, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got,
                    nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
        return std::unexpected(systemError("read", "standard input", code));
    }
    return static_cast<size_t>(got);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (handle != -1) {
            ::ReleaseMutex(reinterpret_cast<HANDLE>(handle));
            ::CloseHandle(reinterpret_cast<HANDLE>(handle));
        }
        handle = std::exchange(other.handle, -1);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() {
    if (handle != -1) {
        ::ReleaseMutex(reinterpret_cast<HANDLE>(handle));
        ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

Result<std::optional<DirectoryLock>> tryLockDirectory(const std::string& path) {
    auto mutex = directoryMutex(path);
    if (!mutex) return std::unexpected(mutex.error());
    // An abandoned mutex is one whose holder died: the lock is ours, as with a descriptor.
    const DWORD waited = ::WaitForSingleObject(mutex->get(), 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return std::optional(DirectoryLock(reinterpret_cast<std::intptr_t>(mutex->release())));
    if (waited == WAIT_TIMEOUT) return std::optional<DirectoryLock>();
    return std::unexpected(systemError("lock", path, ::GetLastError()));
}

Result<DirectoryLock> lockDirectory(const std::string& path, std::chrono::milliseconds patience) {
    auto mutex = directoryMutex(path);
    if (!mutex) return std::unexpected(mutex.error());
    const DWORD waited = ::WaitForSingleObject(mutex->get(), static_cast<DWORD>(patience.count()));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return DirectoryLock(reinterpret_cast<std::intptr_t>(mutex->release()));
    if (waited == WAIT_TIMEOUT)
        return failure("could not lock " + path + " within " +
                       std::to_string(patience.count() / 1000) +
                       "s \u2014 another nimbrel-link is still using the configuration");
    return std::unexpected(systemError("lock", path, ::GetLastError()));
}

} // namespace nimbrel::platform
