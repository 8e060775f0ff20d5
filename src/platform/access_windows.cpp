// SPDX-License-Identifier: Apache-2.0
// Who may open a file: access lists that let the owner alone in, on Windows.

#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace nimbrel::platform {
namespace windows {
namespace {

// The current user's SID as text ("S-1-5-21-..."), or an error.
Result<std::wstring> userSid() {
    // Wrapped by Handle below, which closes the token on every later return.
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::unexpected(systemError("open the process token", "", ::GetLastError()));
    Handle token(raw);
    // The call with no buffer only asks for the size. Its failure is expected, and size then holds
    // the bytes that TOKEN_USER and its SID need.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::unexpected(systemError("read the process token", "", ::GetLastError()));
    // Allocated by the system; sidText releases it with LocalFree after it is copied into the
    // returned wstring.
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return std::unexpected(systemError("read the user's SID", "", ::GetLastError()));
    std::unique_ptr<void, LocalFreer> sidText(sid);
    return std::wstring(sid);
}

} // namespace

// The caller owns the descriptor through out.descriptor. out.attributes points into it, so the
// attributes serve only while that OwnerOnly lives; handles made with them are not inherited.
Result<OwnerOnly> ownerOnly(bool directory) {
    auto sddl = windows::ownerOnlySddl(directory);
    if (!sddl) return std::unexpected(sddl.error());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return std::unexpected(systemError("make an owner-only ACL", "", ::GetLastError()));
    OwnerOnly out;
    out.descriptor.reset(descriptor);
    out.attributes.nLength = sizeof out.attributes;
    out.attributes.lpSecurityDescriptor = descriptor;
    out.attributes.bInheritHandle = FALSE;
    return out;
}

// The last error of a replace that another process's open handle may have got in the way

Result<std::wstring> ownerOnlySddl(bool directory) {
    auto sid = userSid();
    if (!sid) return std::unexpected(sid.error());
    // "P" protects the DACL so that no inherited entries join. The one "A" entry grants FA (full
    // access) to this user's SID alone. For a directory, OICI passes that entry on to the files
    // and folders made inside it.
    return std::wstring(L"D:P(A;") + (directory ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
}

} // namespace windows

using windows::LocalFreer;
using windows::ownerOnly;
using windows::systemError;

Result<bool> isOwnerOnly(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const DWORD code =
        ::GetNamedSecurityInfoW(windows::fileApiPath(path).c_str(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return std::unexpected(systemError("read the ACL of", path, code));
    // Frees the descriptor, which dacl points into, on each return.
    std::unique_ptr<void, LocalFreer> held(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Must match what ownerOnlySddl builds: a protected DACL with exactly one entry; no DACL at
    // all fails too.
    if (!dacl || !(control & SE_DACL_PROTECTED) || dacl->AceCount != 1) return false;
    void* ace = nullptr;
    if (!::GetAce(dacl, 0, &ace)) return false;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    // Builds the same descriptor that new files get, to read this user's SID back out of its one
    // entry.
    auto mine = ownerOnly(false);
    if (!mine) return std::unexpected(mine.error());
    // The one entry must be for this user: compare with the SID our own descriptor names.
    PACL own = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(mine->descriptor.get(), &present, &own, &defaulted);
    void* ownAce = nullptr;
    if (!own || !::GetAce(own, 0, &ownAce)) return false;
    // SidStart is the first DWORD of the SID stored inline in the entry, so its address serves as
    // the PSID.
    return ::EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                      &static_cast<ACCESS_ALLOWED_ACE*>(ownAce)->SidStart) != FALSE;
}

} // namespace nimbrel::platform
