// SPDX-License-Identifier: Apache-2.0
// The process's arguments, its environment and the machine's name, on Windows.

#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <shellapi.h>

#include <memory>

namespace nimbrel::platform {

using windows::LocalFreer;
using windows::narrow;
using windows::systemError;
using windows::wide;

std::vector<std::string> arguments(int, char**) {
    // The arguments the C runtime made are in the ANSI code page: ask again in UTF-16.
    int count = 0;
    // CommandLineToArgvW returns memory that LocalFreer gives back; when it fails the list is null
    // and the loop adds nothing, so the result is empty.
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
    // The error was cleared first because a variable that is set but empty also gives zero, and
    // that case returns an empty string rather than nothing.
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    size = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
    // The first call counts the closing null and the second does not: for "abc" they give 4 and
    // then 3, so the resize drops the null.
    value.resize(size);
    return narrow(value);
}

void setEnvironment(const char* name, const std::optional<std::string>& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

Result<std::string> hostName() {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    // The call before this one, given no buffer, sets size to the length with its null; the second
    // sets it to the characters copied, and the resize trims the rest.
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size))
        return std::unexpected(systemError("GetComputerNameEx", "", ::GetLastError()));
    name.resize(size);
    return narrow(name);
}

} // namespace nimbrel::platform
