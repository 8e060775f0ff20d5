// SPDX-License-Identifier: Apache-2.0
// Path syntax, the long form of paths and the per-user configuration directory, on Windows.

#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

namespace nimbrel::platform {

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

Result<std::string> userConfigDirectory() {
    auto appData = environment("AppData");
    if (appData && !appData->empty()) return *appData;
    return failure("%AppData% is not defined");
}

namespace windows {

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

} // namespace windows
} // namespace nimbrel::platform
