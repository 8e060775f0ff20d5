// SPDX-License-Identifier: Apache-2.0
// Path syntax and the per-user configuration directory, on POSIX systems.

#include "platform/platform.hpp"

namespace nimbrel::platform {

size_t pathRootLength(std::string_view path) {
    return path.starts_with('/') ? 1 : 0;
}

Result<std::string> userConfigDirectory() {
    auto xdg = environment("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
    auto home = environment("HOME");
    if (home && !home->empty()) return *home + "/.config";
    return failure("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

} // namespace nimbrel::platform
