// SPDX-License-Identifier: Apache-2.0
// The process entry and the command table.

#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "cli/help.hpp"
#include "commands/commands.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

using namespace nimbrel;

namespace {

// The five arguments that `test` puts ahead of the user's.
std::vector<std::string> testArguments(const std::vector<std::string>& rest) {
    std::vector<std::string> args = {"--sev3", "--service", "nimbrel",
                                     "This is what an alert looks like",
                                     "Sent by Nimbrel Link on " + hostname() + "."};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

int dispatch(const std::string& word, const std::vector<std::string>& rest) {
    if (word == "-h" || word == "help" || word == "--help") {
        usage();
        return 0;
    }
    if (word == "-v" || word == "version" || word == "--version") {
        printOutLine(versionLine);
        return 0;
    }
    if (word == "send") return cmdSend(rest);
    if (word == "test") return cmdSend(testArguments(rest));
    if (word == "enroll" || word == "enrol") return cmdEnroll(rest);
    if (word == "status") return cmdStatus(flagsOf(rest).on("json"));
    if (word == "forget") return cmdForget(rest);
    printErr("no such command: " + word + "\n\n");
    usage();
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    platform::ignoreBrokenPipes();
    // The HTTP client is set up by the first relay call, so that help, version, status and
    // forget start without it.
    // As UTF-8 on every system (Windows would hand them over in its ANSI code page).
    const std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() < 2) {
        usage();
        return 0;
    }
    return dispatch(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
}
