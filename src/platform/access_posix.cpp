// SPDX-License-Identifier: Apache-2.0
// Who may open a file: its mode bits, on POSIX systems.

#include "platform/platform.hpp"
#include "platform/posix.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace nimbrel::platform {

Result<bool> isOwnerOnly(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(posix::systemError("stat", path, errno));
    const unsigned mode = info.st_mode & 07777;
    return S_ISDIR(info.st_mode) ? mode == 0700 : S_ISREG(info.st_mode) && mode == 0600;
}

} // namespace nimbrel::platform
