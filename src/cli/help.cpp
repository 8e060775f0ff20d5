// SPDX-License-Identifier: Apache-2.0
#include "cli/help.hpp"

#include "platform/process.hpp"
#include "state/config.hpp"

namespace nimbrel {

// Builds the help text as a fixed block followed by one line naming the configuration file;
// configPath() is called on every call, so the path shown is the one in effect when help is asked
// for.
std::string usageText() {
    // Adjacent literals join into one array at compile time; the send usage line is split over two
    // literals but prints as a single line.
    static constexpr const char fixedLines[] =
        "Nimbrel Link 1.0.0 \u2014 alerts from this machine to a phone.\n"
        "\n"
        "  nimbrel-link enroll NB-GESN-NSCH [--name prod-ny-3] [--relay URL]\n"
        "      Spend an enrolment code from the phone (Alerts app -> Add a server, or\n"
        "      Settings -> Alerts from your servers). Once per machine.\n"
        "\n"
        "  nimbrel-link send [--sev1|--sev2|--sev3] [--service NAME] [flags] \"title\" "
        "[\"detail\"]\n"
        "  nimbrel-link send --stdin        read one alert as JSON on stdin\n"
        "      Put an alert on the phone's board. Exits non-zero if no phone took it.\n"
        "      --key K     what counts as \"the same alert\" when it repeats\n"
        "      --link URL  where to look: a dashboard, a runbook\n"
        "      --topic T   which board this belongs to, if you keep more than one\n"
        "      --source S  who is sending (default: this machine's hostname)\n"
        "      --to NAME   one enrolled phone only (default: all of them)\n"
        "      --json      machine-readable result\n"
        "\n"
        "  nimbrel-link test         send a sev3 so you can watch one arrive\n"
        "  nimbrel-link status       the phones this machine can reach, and how it went\n"
        "  nimbrel-link forget NAME  stop sending to one phone (revoke it from the phone too)\n"
        "\n";
    // Starting from std::string(fixedLines) makes the + chain string concatenation.
    return std::string(fixedLines) + "Config: " + configPath() + " (mode 600).\n";
}

void usage() {
    // The whole text, path included, is built before anything is printed.
    printOut(usageText());
}

} // namespace nimbrel
