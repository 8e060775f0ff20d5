// SPDX-License-Identifier: Apache-2.0
// The configuration lock on Windows: a byte-range lock on the save's temporary file. Unlike
// a named object, which lives in one terminal session's namespace, a file is the same file
// for every session, elevated or not, and for other machines on a shared folder.

#include "platform/config_lock_system.hpp"
#include "platform/windows_support.hpp"

#include <aclapi.h>

// What the last failed call of this thread was told by the kernel: a file marked for
// removal refuses every open with "access denied", like a file we have no right to.
extern "C" __declspec(dllimport) LONG WINAPI RtlGetLastNtStatus(void);

namespace nimbrel::platform {
namespace {

using windows::Handle;
using windows::isMissing;
using windows::ownerOnly;
using windows::systemError;

constexpr LONG statusDeletePending = static_cast<LONG>(0xC0000056);

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Whether `name` still names the file open as `file`: a holder that let go meanwhile has
// removed it (or has it marked for removal, which refuses every open) or renamed it over the
// configuration, and a lock on it would exclude nobody.
bool stillNamed(HANDLE file, const std::wstring& name, BY_HANDLE_FILE_INFORMATION& mine) {
    if (!::GetFileInformationByHandle(file, &mine)) return false;
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        return false;
    Handle there(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION theirs{};
    return there.get() != INVALID_HANDLE_VALUE &&
           ::GetFileInformationByHandle(there.get(), &theirs) && sameFile(mine, theirs);
}

// Marks the file open as `file` for removal when its last handle closes.
bool markForRemoval(HANDLE file) {
    FILE_DISPOSITION_INFO gone{TRUE};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != FALSE;
}

} // namespace

Result<std::optional<std::intptr_t>> lockTemporaryFile(const std::string& path, bool& settled) {
    settled = true;
    const std::wstring name = windows::fileApiPath(path);
    auto security = ownerOnly(false);
    if (!security) return std::unexpected(security.error());
    // Every share flag: a run that waits keeps its handle open, and must neither keep the
    // holder from writing, renaming or removing the file nor be refused itself.
    Handle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &security->attributes, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // A file marked for removal by a holder that is letting go refuses every open until
        // its last handle closes: a moment's wait.
        if (code == ERROR_DELETE_PENDING ||
            (code == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == statusDeletePending))
            return std::nullopt;
        if (code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            // A directory there refuses it for good: the save could not remove it either.
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return std::unexpected(systemError("remove", path, ERROR_ACCESS_DENIED));
            // Gone between the open and the look: try again at once.
            if (attributes == INVALID_FILE_ATTRIBUTES && isMissing(::GetLastError())) {
                settled = false;
                return std::nullopt;
            }
            // A file that nobody is letting go of and that we may not open (another
            // account's, a folder we may only read) is no run we could wait for.
            return std::unexpected(systemError("open", path, code));
        }
        return std::unexpected(systemError("lock", path, code));
    }
    const bool found = ::GetLastError() == ERROR_ALREADY_EXISTS;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(windows::configLockOffset);
    at.OffsetHigh = static_cast<DWORD>(windows::configLockOffset >> 32);
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::nullopt;
        return std::unexpected(systemError("lock", path, code));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!stillNamed(file.get(), name, info)) {
        settled = false; // closing the handle lets go of a lock on a file that is going
        return std::nullopt;
    }
    if (found) {
        // Left by a run that died, or made a moment ago by a run that has not locked it yet:
        // the ACL must be the owner's alone, a link here must not be written through, and
        // what an old save left in it (credentials among it) goes at once.
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        ::GetSecurityDescriptorDacl(security->descriptor.get(), &present, &dacl, &defaulted);
        const bool plain = !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                           info.nNumberOfLinks == 1 && ::GetFileType(file.get()) == FILE_TYPE_DISK;
        if (!plain || ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
            if (!markForRemoval(file.get()))
                return std::unexpected(systemError("remove", path, ::GetLastError()));
            settled = false;
            return std::nullopt;
        }
        LARGE_INTEGER start{};
        if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ||
            !::SetEndOfFile(file.get()))
            return std::unexpected(systemError("truncate", path, ::GetLastError()));
    }
    return reinterpret_cast<std::intptr_t>(file.release());
}

void unlockTemporaryFile(std::intptr_t handle, const std::string&, bool keepFile) {
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    // Marked for removal before the handle closes, so that no other run can take the lock on
    // it in between; a run that opened it meanwhile finds it gone when it checks.
    if (!keepFile) markForRemoval(file);
    ::CloseHandle(file);
}

} // namespace nimbrel::platform
