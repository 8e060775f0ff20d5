// SPDX-License-Identifier: Apache-2.0
// Text, error messages and paths for the Windows files of the platform seam.

#include "platform/windows_support.hpp"
#include "platform/system_error.hpp"

namespace nimbrel::platform::windows {
namespace {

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

} // namespace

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

Error systemError(std::string_view operation, std::string_view path, DWORD code) {
    return systemErrorText(operation, path,
                           systemReason(code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)));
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

} // namespace nimbrel::platform::windows
