// SPDX-License-Identifier: Apache-2.0
// Where trusted authorities are kept, on POSIX systems: files and directories that OpenSSL
// reads, and no store of the system's own.

#include "platform/platform.hpp"

#include <algorithm>
#include <memory>

#include <dirent.h>

namespace nimbrel::platform {

bool holdsCertificateHashLinks(const std::string& path) {
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Stops at the first one: the answer is wanted before every run's first handshake.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() < 10 || name[8] != '.') continue;
        if (std::all_of(name.begin(), name.begin() + 8, hex) &&
            std::all_of(name.begin() + 9, name.end(), digit))
            return true;
    }
    return false;
}

ChainVerdict verifyServerChain(const std::vector<std::string>&, std::chrono::milliseconds) {
    // No store of the system's own: OpenSSL checks against its files and directories.
    return ChainVerdict::Invalid;
}

} // namespace nimbrel::platform
