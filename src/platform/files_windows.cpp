// SPDX-License-Identifier: Apache-2.0
// Reading, writing and replacing files, on Windows.

#include "platform/config_lock_system.hpp"
#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace nimbrel::platform {
namespace {

using windows::Handle;
using windows::isMissing;
using windows::ownerOnly;
using windows::systemError;

// The last error of a replace that another process's open handle may have got in the way
// of; such a handle is held for moments only.
bool isPassing(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION;
}

Status writeAllTo(HANDLE file, const std::string& path, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(file, bytes.data() + done, want, &put, nullptr))
            return std::unexpected(systemError("write", path, ::GetLastError()));
        done += put;
    }
    if (!::FlushFileBuffers(file))
        return std::unexpected(systemError("sync", path, ::GetLastError()));
    return {};
}

// Tries `attempt` again for a while as long as it fails with an error that passes: a reader
// that opened the old file without FILE_SHARE_DELETE (an editor, a virus scanner, a run that
// is just letting go of its lock) blocks a replace for a moment.
template <typename Attempt> DWORD retryPassing(Attempt attempt) {
    for (int round = 0;; ++round) {
        if (attempt()) return ERROR_SUCCESS;
        const DWORD code = ::GetLastError();
        if (!isPassing(code) || round == 100) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}


// Renames the file of a held lock to `to` through its handle, replacing what is there.
Status renameHeld(HANDLE file, const std::string& from, const std::string& to) {
    const std::wstring target = windows::fileApiPath(to);
    const size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, target.data(), nameBytes);
    const DWORD code = retryPassing([&] {
        return ::SetFileInformationByHandle(file, FileRenameInfo, info,
                                            static_cast<DWORD>(buffer.size())) != FALSE;
    });
    if (code != ERROR_SUCCESS) return std::unexpected(systemError("rename " + from, to, code));
    noteLockFileRenamed(reinterpret_cast<std::intptr_t>(file));
    return {};
}

Status moveOver(const std::string& from, const std::string& to, bool durably) {
    if (const std::intptr_t held = heldLockHandle(from); held != noLockHandle) {
        HANDLE file = reinterpret_cast<HANDLE>(held);
        if (auto renamed = renameHeld(file, from, to); !renamed) return renamed;
        // Best effort: by now the rename has happened, so a failure here must not report
        // the save as failed.
        if (durably) ::FlushFileBuffers(file);
        return {};
    }
    const std::wstring source = windows::fileApiPath(from);
    const std::wstring target = windows::fileApiPath(to);
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durably ? MOVEFILE_WRITE_THROUGH : 0);
    const DWORD code =
        retryPassing([&] { return ::MoveFileExW(source.c_str(), target.c_str(), flags) != FALSE; });
    if (code != ERROR_SUCCESS) return std::unexpected(systemError("rename " + from, to, code));
    return {};
}

} // namespace

Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit) {
    // Every share flag: a reader must never keep a writer from replacing the file.
    const std::wstring name = windows::fileApiPath(path);
    Handle file(::CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (isMissing(code)) return std::optional<std::string>();
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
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

Status checkWritableDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    const DWORD attributes = ::GetFileAttributesW(windows::fileApiPath(directory).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        const std::string parent = parentDirectory(directory);
        if (!isMissing(code) || parent == directory)
            return std::unexpected(systemError("cannot write to", directory, code));
        return checkWritableDirectory(parent);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(systemError("cannot write to", directory, ERROR_DIRECTORY));
    // Access rights on Windows are a matter of ACLs, groups and privileges: the one sure
    // test is to make a file there, which goes again when its handle closes.
    const std::wstring probe = windows::fileApiPath(
        directory + "\\.nimbrel-link-probe-" + std::to_string(::GetCurrentProcessId()));
    Handle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::unexpected(systemError("cannot write to", directory, ::GetLastError()));
    return {};
}

bool directoryExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(windows::fileApiPath(path).c_str());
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
    const std::wstring name = windows::fileApiPath(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return std::unexpected(systemError("mkdir", path, ERROR_DIRECTORY));
    }
    const std::string parent = parentDirectory(path);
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
    // The configuration lock's own file: made for the owner alone when the lock was taken.
    if (const std::intptr_t handle = heldLockHandle(path); handle != noLockHandle) {
        HANDLE held = reinterpret_cast<HANDLE>(handle);
        LARGE_INTEGER start{};
        if (!::SetFilePointerEx(held, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(held))
            return std::unexpected(systemError("truncate", path, ::GetLastError()));
        auto written = writeAllTo(held, path, bytes);
        // Part of a save (a full disk) may hold part of the credentials: none of it stays.
        if (!written && ::SetFilePointerEx(held, start, nullptr, FILE_BEGIN))
            ::SetEndOfFile(held);
        return written;
    }
    // Start from a new file: a stale one may carry a wider ACL or be a link elsewhere.
    const std::wstring name = windows::fileApiPath(path);
    if (!::DeleteFileW(name.c_str()) && !isMissing(::GetLastError()))
        return std::unexpected(systemError("remove", path, ::GetLastError()));
    auto security = ownerOnly(false);
    if (!security) return std::unexpected(security.error());
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, &security->attributes,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::unexpected(systemError("open", path, ::GetLastError()));
    auto written = writeAllTo(file.get(), path, bytes);
    if (!written) {
        FILE_DISPOSITION_INFO gone{TRUE};
        ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone);
    }
    return written;
}

Status renameDurably(const std::string& from, const std::string& to) {
    return moveOver(from, to, true);
}

Status renameLazily(const std::string& from, const std::string& to) {
    return moveOver(from, to, false);
}

} // namespace nimbrel::platform
