// SPDX-License-Identifier: Apache-2.0
// Holds the lock of a configuration file the way another run of the program would, for the
// end-to-end tests of waiting runs, on any system.
//
//   lock-holder CONFIGURATION-FILE
//
// Takes the lock (waiting at most a second), writes "locked" as a line on standard output,
// and keeps it until standard input ends. Exits 1 when the lock cannot be had, 2 on misuse.

#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"

using namespace nimbrel;

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() != 2) {
        printErrLine("usage: lock-holder CONFIGURATION-FILE");
        return 2;
    }
    constexpr auto patience = std::chrono::seconds(1);
    auto held = platform::lockConfigFile(args[1], patience);
    if (!held || !*held) {
        printErrLine(held ? platform::lockTimeoutText(args[1], patience) : held.error().text);
        return 1;
    }
    printOutLine("locked");
    char chunk[256];
    for (;;) {
        auto got = platform::readStandardInput(chunk, sizeof chunk);
        if (!got || *got == 0) break;
    }
    return 0;
}
