// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the POSIX files of the platform seam share: descriptors that close themselves and the
// form of a system error.

#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/error.hpp"
#include "platform/system_error.hpp"

namespace nimbrel::platform::posix {

inline Error systemError(std::string_view operation, std::string_view path, int code) {
    return systemErrorText(operation, path, std::strerror(code));
}

struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

} // namespace nimbrel::platform::posix
