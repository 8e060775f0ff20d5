// SPDX-License-Identifier: Apache-2.0
// Runs relay exchanges from the command line, for the end-to-end tests of the transport.
//
//   post-driver [--repeat N] [--times] URL CONTENT-TYPE TOKEN [BODY-FILE | -]
//
// Posts the body file's bytes ("-": standard input; nothing without one) N times in a row (1 by
// default), all in one process so that the connection can be reused. Each answer body is written to
// standard output exactly as it came; the first failure is written as one line on standard error
// and ends the run with exit status 1. --times writes each post's duration in microseconds on
// standard error, one "post <i> <microseconds>" line each. Wrong usage exits 2.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "relay/post.hpp"

using namespace nimbrel;

namespace {

int usageError(std::string_view why) {
    printErrLine(std::string(why));
    printErrLine("usage: post-driver [--repeat N] [--times] URL CONTENT-TYPE TOKEN [BODY-FILE]");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (auto ready = relayInit(); !ready) {
        printErrLine(ready.error().text);
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    int repeat = 1;
    bool times = false;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--repeat" && i + 1 < args.size()) {
            try {
                repeat = std::stoi(args[++i]);
            } catch (...) {
                return usageError("--repeat needs a number");
            }
            if (repeat < 1) return usageError("--repeat needs a number of 1 or more");
        } else if (args[i] == "--times") {
            times = true;
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.size() < 3 || rest.size() > 4) return usageError("wrong number of arguments");

    std::string body;
    if (rest.size() == 4 && rest[3] == "-") {
        // Standard input through the platform seam: no system's special path for it.
        char chunk[65536];
        for (;;) {
            auto got = platform::readStandardInput(chunk, sizeof chunk);
            if (!got) return usageError("cannot read standard input: " + got.error().text);
            if (*got == 0) break;
            body.append(chunk, *got);
        }
    } else if (rest.size() == 4) {
        std::ifstream in(rest[3], std::ios::binary);
        if (!in) return usageError("cannot read " + rest[3]);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    for (int i = 1; i <= repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = post(rest[0], body, rest[1], rest[2]);
        const auto took = std::chrono::steady_clock::now() - start;
        if (times)
            printErrLine("post " + std::to_string(i) + " " +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        if (!answer) {
            printErrLine(answer.error().text);
            return 1;
        }
        printOut(*answer);
    }
    return 0;
}
