// SPDX-License-Identifier: Apache-2.0
#include "platform/process.hpp"

#include "platform/platform.hpp"

namespace nimbrel {

// Reports the host name, or "a server" when it cannot be had or is empty, and writes text to
// descriptors 1 and 2 through platform::writeAll.
std::string hostname() {
    auto name = platform::hostName();
    if (!name || name->empty()) return "a server";
    return *name;
}

void printOut(std::string_view text) {
    platform::writeAll(1, text);
}
void printErr(std::string_view text) {
    platform::writeAll(2, text);
}

void printOutLine(std::string_view text) {
    // The line feed is joined to the text first, so that both go out in a single writeAll call.
    printOut(std::string(text) + "\n");
}
void printErrLine(std::string_view text) {
    printErr(std::string(text) + "\n");
}

} // namespace nimbrel
