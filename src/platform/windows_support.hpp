// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the Windows files of the platform seam share: text between UTF-8 and UTF-16, the form
// of a system error, handles and buffers that free themselves, the directory part of a
// path, and the owner-only security descriptor. Text crosses the seam as UTF-8; Windows is
// asked in UTF-16, never through the ANSI code page, so that names and messages survive whole.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform_windows.hpp"

namespace nimbrel::platform::windows {

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's own message for an error code, in the user's language where it has one.
Error systemError(std::string_view operation, std::string_view path, DWORD code);

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};

inline bool isMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// A security descriptor that lets the current user alone in: a protected DACL, so that
// nothing is inherited from the directory above, with one entry for the user's SID.
// Directories pass it on to what is made inside them.
struct OwnerOnly {
    std::unique_ptr<void, LocalFreer> descriptor;
    SECURITY_ATTRIBUTES attributes{};
};

// The owner-only security descriptor (ownerOnlySddl) ready for CreateFile and
// CreateDirectory.
Result<OwnerOnly> ownerOnly(bool directory);

} // namespace nimbrel::platform::windows
