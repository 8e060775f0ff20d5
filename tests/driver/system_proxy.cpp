// SPDX-License-Identifier: Apache-2.0
// Sets the proxy that Windows gives programs through WinHTTP, as `netsh winhttp set proxy`
// does, for the end-to-end tests of the proxy the program takes from the system.
//
//   system-proxy set PROXIES [BYPASS]   a named proxy ("host:port", "https=host:port;...")
//   system-proxy clear                  direct, as `netsh winhttp reset proxy`
//
// Exits 1 when the setting cannot be written, 2 on misuse.

#include <windows.h>

#include <winhttp.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"

using namespace nimbrel;

namespace {

std::wstring wide(const std::string& s) {
    std::wstring out(s.size() * 2 + 1, L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(),
                                        static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::arguments(argc, argv);
    const bool set = args.size() >= 3 && args.size() <= 4 && args[1] == "set";
    if (!set && !(args.size() == 2 && args[1] == "clear")) {
        printErrLine("usage: system-proxy set PROXIES [BYPASS] | system-proxy clear");
        return 2;
    }
    std::wstring proxies = set ? wide(args[2]) : std::wstring();
    std::wstring bypass = set && args.size() == 4 ? wide(args[3]) : std::wstring();
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = set ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    info.lpszProxy = set ? proxies.data() : nullptr;
    info.lpszProxyBypass = set && !bypass.empty() ? bypass.data() : nullptr;
    if (!::WinHttpSetDefaultProxyConfiguration(&info)) {
        printErrLine("WinHttpSetDefaultProxyConfiguration failed: error " +
                     std::to_string(::GetLastError()));
        return 1;
    }
    return 0;
}
