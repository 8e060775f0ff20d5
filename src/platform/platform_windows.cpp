// SPDX-License-Identifier: Apache-2.0
// The operating-system calls on Windows. Text crosses this seam as UTF-8; Windows is asked
// in UTF-16, never through the ANSI code page, so that names and messages survive whole.

#include "platform/platform.hpp"
#include "platform/platform_windows.hpp"
#include "platform/system_error.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// The system's text for `code` in `language` only, without its final full stop and line
// break; empty when it has none there.
std::string formattedMessage(DWORD code, DWORD language) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(std::wstring_view(buffer, length)) : std::string();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
        text.pop_back();
    return text;
}

// The system's own message for an error code, in the user's language where it has one.
Error systemError(std::string_view operation, std::string_view path, DWORD code) {
    return systemErrorText(operation, path,
                           windows::systemReason(code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)));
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

// The current user's SID as text ("S-1-5-21-..."), or an error.
Result<std::wstring> userSid() {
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
    return std::wstring(sid);
}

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
// of; such a handle is held for moments only.
bool isPassing(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION;
}

} // namespace

namespace windows {

size_t consoleChunkLength(std::wstring_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    if (limit > 1 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF) return limit - 1;
    return limit;
}

std::string systemReason(DWORD code, LANGID language) {
    const std::string number = "error " + std::to_string(code);
    // LANG_NEUTRAL with SUBLANG_NEUTRAL (0) lets the system try every language it has.
    for (const DWORD asked : {static_cast<DWORD>(language),
                              static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
                              static_cast<DWORD>(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL))})
        if (std::string text = formattedMessage(code, asked); !text.empty())
            return text + " (" + number + ")";
    return number;
}

std::wstring fileApiPath(std::string_view path) {
    std::wstring asked = wide(path);
    if (asked.starts_with(L"\\\\?\\") || asked.starts_with(L"\\\\.\\")) return asked;
    const DWORD size = ::GetFullPathNameW(asked.c_str(), 0, nullptr, nullptr);
    // CreateDirectoryW leaves room for an 8.3 file name below the classic limit.
    if (size == 0 || size <= MAX_PATH - 12) return asked;
    std::wstring full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(asked.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return asked;
    full.resize(n);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    if (full.starts_with(L"\\\\") && !full.starts_with(L"\\\\?\\") &&
        !full.starts_with(L"\\\\.\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

ChainVerdict chainVerdict(DWORD trustErrors, DWORD policyError) {
    // What a revocation check that could not be made leaves behind: no fault (see
    // verifyServerChain), whether or not the policy was told to overlook it.
    constexpr DWORD revocationUnknown =
        CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const bool policyPassed = policyError == ERROR_SUCCESS ||
                              policyError == static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE) ||
                              policyError == static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK) ||
                              policyError == static_cast<DWORD>(CERT_E_REVOCATION_FAILURE);
    // A policy that passes a chain with a fault in it is not the last word.
    if (policyPassed && (trustErrors & ~revocationUnknown) == 0) return ChainVerdict::Trusted;
    const auto either = [&](DWORD bits, HRESULT code) {
        return (trustErrors & bits) != 0 || policyError == static_cast<DWORD>(code);
    };
    if (either(CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED) || policyError == static_cast<DWORD>(CERT_E_REVOKED))
        return ChainVerdict::Revoked;
    if (either(CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST))
        return ChainVerdict::Distrusted;
    if (either(CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE))
        return ChainVerdict::BadSignature;
    if (either(CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED)) return ChainVerdict::NotTimeValid;
    if (either(CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE)) return ChainVerdict::WrongUsage;
    if (either(CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING)) return ChainVerdict::UnknownIssuer;
    if (either(CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT)) return ChainVerdict::UntrustedRoot;
    return ChainVerdict::Invalid;
}

Result<std::wstring> ownerOnlySddl(bool directory) {
    auto sid = userSid();
    if (!sid) return std::unexpected(sid.error());
    return std::wstring(L"D:P(A;") + (directory ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
}

} // namespace windows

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
        ::GetNamedSecurityInfoW(windows::fileApiPath(path).c_str(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION,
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

bool holdsCertificateHashLinks(const std::string&) {
    // Windows keeps its trusted roots in the system's certificate store, which the relay
    // exchange asks directly when no CA file or directory is named.
    return false;
}

namespace {

struct StoreCloser {
    void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct CertificateFreer {
    void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID (wininet.h): the host name is checked by the TLS
// client, which knows the name it connected to, whether a host name or an address.
constexpr DWORD ignoreServerName = 0x00001000;

// Whether a certificate of the chain stands in the Disallowed store (the user's and the
// machine's "Untrusted Certificates"). The chain engine of Windows 8 and later marks such a
// chain itself; asking the store directly gives older systems the same verdict.
bool holdsDistrusted(const CERT_CHAIN_CONTEXT& chain) {
    std::unique_ptr<void, StoreCloser> disallowed(::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
        L"Disallowed"));
    if (!disallowed || chain.cChain == 0) return false;
    const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
    for (DWORD i = 0; i < simple.cElement; ++i) {
        PCCERT_CONTEXT found = ::CertFindCertificateInStore(
            disallowed.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
            simple.rgpElement[i]->pCertContext, nullptr);
        if (found) {
            ::CertFreeCertificateContext(found);
            return true;
        }
    }
    return false;
}

} // namespace

ChainVerdict verifyServerChain(const std::vector<std::string>& certificates,
                               std::chrono::milliseconds patience) {
    if (certificates.empty()) return ChainVerdict::Invalid;
    // What the server sent is offered to the chain engine as it is, untrusted: a place to
    // find intermediates, beside the system's stores and what it may fetch.
    std::unique_ptr<void, StoreCloser> sent(::CertOpenStore(
        CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!sent) return ChainVerdict::Invalid;
    std::unique_ptr<const CERT_CONTEXT, CertificateFreer> server;
    for (size_t i = 0; i < certificates.size(); ++i) {
        PCCERT_CONTEXT added = nullptr;
        const auto& der = certificates[i];
        if (!::CertAddEncodedCertificateToStore(
                sent.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                CERT_STORE_ADD_ALWAYS, i == 0 ? &added : nullptr)) {
            if (i == 0) return ChainVerdict::Invalid;
            continue; // one that does not parse is simply not offered
        }
        if (i == 0) server.reset(added);
    }
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(
        std::clamp<long long>(patience.count(), 1, std::numeric_limits<DWORD>::max()));
    // Revocation as Windows' own TLS clients check it: every certificate but the root, with
    // the network waits of the whole check counted together.
    const DWORD flags =
        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, sent.get(), &para, flags,
                                   nullptr, &built))
        return ChainVerdict::Invalid;
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(built);
    DWORD trustErrors = chain->TrustStatus.dwErrorStatus;
    if (holdsDistrusted(*chain)) trustErrors |= CERT_TRUST_IS_EXPLICIT_DISTRUST;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA tls{};
    tls.cbStruct = sizeof tls;
    tls.dwAuthType = AUTHTYPE_SERVER;
    tls.fdwChecks = ignoreServerName;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // A revocation list or responder that cannot be reached does not fail the check, as it
    // does not for the system's browsers: alerts must get through a network that blocks
    // them. A certificate that is known to be revoked always fails.
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &tls;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
        return ChainVerdict::Invalid;
    return windows::chainVerdict(trustErrors, status.dwError);
}

Status checkWritableDirectory(const std::string& path) {
    const std::string directory = path.empty() ? std::string(".") : path;
    const DWORD attributes = ::GetFileAttributesW(windows::fileApiPath(directory).c_str());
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

namespace {

// The configuration locks this process holds: the handle of each one's temporary file, the
// path it was asked by (as save names that file), and whether a save has renamed the file
// into place, after which it is no longer the lock's to remove.
struct heldLock {
    HANDLE File;
    std::string Path;
    bool Renamed = false;
};
std::mutex heldLocksGuard;
std::vector<heldLock> heldLocks;

// The handle of the lock this process holds on the temporary file `path`, if any.
HANDLE heldLockFile(const std::string& path) {
    const std::lock_guard guard(heldLocksGuard);
    for (const auto& held : heldLocks)
        if (!held.Renamed && held.Path == path) return held.File;
    return nullptr;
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
    const std::lock_guard guard(heldLocksGuard);
    for (auto& held : heldLocks)
        if (held.File == file) held.Renamed = true;
    return {};
}

Status moveOver(const std::string& from, const std::string& to, bool durably) {
    if (HANDLE held = heldLockFile(from)) {
        if (auto renamed = renameHeld(held, from, to); !renamed) return renamed;
        // Best effort: by now the rename has happened, so a failure here must not report
        // the save as failed.
        if (durably) ::FlushFileBuffers(held);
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

Status writeOwnerFile(const std::string& path, std::string_view bytes) {
    // The lock's own temporary file: made for the owner alone when the lock was taken.
    if (HANDLE held = heldLockFile(path)) {
        LARGE_INTEGER start{};
        if (!::SetFilePointerEx(held, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(held))
            return std::unexpected(systemError("truncate", path, ::GetLastError()));
        return writeAllTo(held, path, bytes);
    }
    // Start from a new file: a stale one may carry a wider ACL or be a link elsewhere.
    const std::wstring name = windows::fileApiPath(path);
    if (!::DeleteFileW(name.c_str()) && !isMissing(::GetLastError()))
        return std::unexpected(systemError("remove", path, ::GetLastError()));
    auto security = ownerOnly(false);
    if (!security) return std::unexpected(security.error());
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &security->attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::unexpected(systemError("open", path, ::GetLastError()));
    return writeAllTo(file.get(), path, bytes);
}

Status renameDurably(const std::string& from, const std::string& to) {
    return moveOver(from, to, true);
}

Status renameLazily(const std::string& from, const std::string& to) {
    return moveOver(from, to, false);
}

namespace {

// The most UTF-16 units handed to the console in one write.
constexpr size_t consoleChunkUnits = 8192;

} // namespace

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
            const DWORD want = static_cast<DWORD>(windows::consoleChunkLength(
                std::wstring_view(text).substr(done), consoleChunkUnits));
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

namespace {

// Lets go of a held lock: its temporary file goes too, unless a save renamed it into place.
// Marked for deletion before the handle closes, so that no other run can take the lock on
// it in between; a run that opened it meanwhile finds it gone when it checks.
void releaseLock(std::intptr_t value) {
    if (value == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(value);
    bool renamed = false;
    {
        const std::lock_guard guard(heldLocksGuard);
        for (auto at = heldLocks.begin(); at != heldLocks.end(); ++at)
            if (at->File == file) {
                renamed = at->Renamed;
                heldLocks.erase(at);
                break;
            }
    }
    if (!renamed) {
        FILE_DISPOSITION_INFO gone{TRUE};
        ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    }
    ::CloseHandle(file);
}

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

// One attempt at the lock of `configuration`: nothing when another run holds it.
Result<std::optional<ConfigFileLock>> tryLockOnce(const std::string& configuration,
                                                  bool& settled) {
    settled = true;
    const std::string path = configuration + ".new";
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
        // A file marked for removal by a holder that is letting go refuses every open (and
        // every look at its attributes) until its last handle closes. A directory there
        // refuses it for good: the save could not remove it either.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_DELETE_PENDING) {
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return std::unexpected(systemError("remove", path, ERROR_ACCESS_DENIED));
            if (attributes != INVALID_FILE_ATTRIBUTES || !isMissing(::GetLastError()))
                return std::optional<ConfigFileLock>();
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
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return std::optional<ConfigFileLock>();
        return std::unexpected(systemError("lock", path, code));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!stillNamed(file.get(), name, info)) {
        settled = false; // closing the handle lets go of a lock on a file that is going
        return std::optional<ConfigFileLock>();
    }
    if (found) {
        // Left by a run that died, or made a moment ago by a run that has not locked it yet:
        // the content is a save's to write, but the ACL must be the owner's alone, and a link
        // here must not be written through.
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        ::GetSecurityDescriptorDacl(security->descriptor.get(), &present, &dacl, &defaulted);
        const bool plain = !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                           info.nNumberOfLinks == 1 && ::GetFileType(file.get()) == FILE_TYPE_DISK;
        if (!plain || ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
            FILE_DISPOSITION_INFO gone{TRUE};
            if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone))
                return std::unexpected(systemError("remove", path, ::GetLastError()));
            settled = false;
            return std::optional<ConfigFileLock>();
        }
    }
    HANDLE raw = file.release();
    {
        const std::lock_guard guard(heldLocksGuard);
        heldLocks.push_back(heldLock{raw, path});
    }
    return std::optional(ConfigFileLock(reinterpret_cast<std::intptr_t>(raw)));
}

} // namespace

ConfigFileLock& ConfigFileLock::operator=(ConfigFileLock&& other) noexcept {
    if (this != &other) {
        releaseLock(handle);
        handle = std::exchange(other.handle, -1);
    }
    return *this;
}

ConfigFileLock::~ConfigFileLock() {
    releaseLock(handle);
}

Result<std::optional<ConfigFileLock>> tryLockConfigFile(const std::string& file) {
    // A file that went while it was being locked is no sign of a holder: try again at once.
    for (int round = 0; round < 16; ++round) {
        bool settled = true;
        auto held = tryLockOnce(file, settled);
        if (!held || *held || settled) return held;
    }
    return std::optional<ConfigFileLock>();
}

} // namespace nimbrel::platform
