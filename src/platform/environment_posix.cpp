// SPDX-License-Identifier: Apache-2.0
// The process's arguments, its environment and the machine's name, on POSIX systems.

#include "platform/platform.hpp"
#include "platform/posix.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace nimbrel::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    // Each of the argc entries is taken as the bytes it holds, with no decoding.
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void setEnvironment(const char* name, const std::optional<std::string>& value) {
    // An existing value is overwritten; no value removes the variable.
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

Result<std::string> hostName() {
    char buffer[HOST_NAME_MAX + 2] = {};
    // The buffer is zeroed and one byte is kept back, so a name cut short still ends in a zero:
    // with a limit of 64 the buffer holds 66 bytes and gethostname may fill 65.
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::unexpected(posix::systemError("gethostname", "", errno));
    return std::string(buffer);
}

} // namespace nimbrel::platform
