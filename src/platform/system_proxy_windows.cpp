// SPDX-License-Identifier: Apache-2.0
// The system's own proxy setting on Windows: WinHTTP's, which services and other programs
// without a signed-in user's browser settings use (`netsh winhttp set proxy`).

#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <winhttp.h>

namespace nimbrel::platform {
namespace {

systemProxySetting askWinHttp() {
    // Loaded only when asked, from the system's own folder: most runs never need it, and
    // every DLL the program imports costs every run its loading.
    HMODULE winhttp = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!winhttp) return {};
    using getDefault = BOOL(WINAPI*)(WINHTTP_PROXY_INFO*);
    const auto get = reinterpret_cast<getDefault>(
        reinterpret_cast<void*>(::GetProcAddress(winhttp, "WinHttpGetDefaultProxyConfiguration")));
    systemProxySetting setting;
    WINHTTP_PROXY_INFO info{};
    if (get && get(&info)) {
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
            setting.Proxies = windows::narrow(info.lpszProxy);
            if (info.lpszProxyBypass) setting.Bypass = windows::narrow(info.lpszProxyBypass);
        }
        if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
    }
    ::FreeLibrary(winhttp);
    return setting;
}

} // namespace

systemProxySetting systemProxy() {
    static const systemProxySetting asked = askWinHttp();
    return asked;
}

} // namespace nimbrel::platform
