// SPDX-License-Identifier: Apache-2.0
#pragma once
// Decisions of the Windows platform file that its unit tests look at directly: they hold
// for every Windows, but Wine shows only some of them through the calls that use them.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace nimbrel::platform::windows {

// How many of the first `limit` UTF-16 units of `text` one console write takes: never the
// high half of a surrogate pair without its low half, which the console would show as two
// replacement characters.
size_t consoleChunkLength(std::wstring_view text, size_t limit);

// The system's text for error `code`: in `language` (the user's, in the program), else in
// English, else in whatever language the system has it, followed by the number; only the
// number when the system has no text for it. Servers often run a language whose messages
// are not installed, where asking in that language alone gives nothing.
std::string systemReason(DWORD code, LANGID language);

// `path` as the Win32 file calls take it: short paths as they are; a path too long for the
// classic limit (MAX_PATH, less room for a file name in a directory) in the \\?\ form, made
// absolute first, since that form is taken as it stands.
std::wstring fileApiPath(std::string_view path);

// The security descriptor that lets the current user alone in (full access, nothing
// inherited from above; `directory`: passed on to what is made inside), in SDDL. It names
// the user's SID, never the owner or the token's default DACL: an elevated run owns what it
// makes through the Administrators group and gives it a default DACL that the same user's
// non-elevated runs are not in.
Result<std::wstring> ownerOnlySddl(bool directory);

// The verdict on a certificate chain from what the chain engine found (CERT_TRUST_* error
// bits of the whole chain) and what the TLS server policy said (0 or a CERT_E_*/CRYPT_E_*
// code); the gravest finding first, revocation and explicit distrust before the rest.
ChainVerdict chainVerdict(DWORD trustErrors, DWORD policyError);

// The byte that the configuration lock locks in the temporary file: far beyond any content,
// so that the lock never stands in the way of reading or writing the file itself.
inline constexpr unsigned long long configLockOffset = 1ull << 62;

} // namespace nimbrel::platform::windows
