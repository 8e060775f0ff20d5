// SPDX-License-Identifier: Apache-2.0
// Standard input, output and error, on POSIX systems.

#include "platform/platform.hpp"
#include "platform/posix.hpp"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace nimbrel::platform {

// With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of ending
// the process, so writeAll simply stops.
void ignoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

void writeAll(int stream, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(stream, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A write cut short by a signal is retried; any other failure, or one that writes nothing,
        // drops the rest without a word.
        if (put <= 0) return;
        done += static_cast<size_t>(put);
    }
}

Result<size_t> readStandardInput(char* buffer, size_t size) {
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, size);
        // Zero means the end of input; only EINTR makes it read again.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR)
            return std::unexpected(posix::systemError("read", "/dev/stdin", errno));
    }
}

} // namespace nimbrel::platform
