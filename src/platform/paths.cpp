// SPDX-License-Identifier: Apache-2.0
// Path syntax that is the same on every system but for its separators and roots.

#include "platform/platform.hpp"

namespace nimbrel::platform {

std::string parentDirectory(const std::string& path) {
    const size_t root = pathRootLength(path);
    size_t slash = path.size();
    while (slash > root && !isPathSeparator(path[slash - 1]))
        --slash;
    if (slash <= root) return root ? path.substr(0, root) : std::string(".");
    return path.substr(0, slash - 1);
}

} // namespace nimbrel::platform
