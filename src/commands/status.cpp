// SPDX-License-Identifier: Apache-2.0
// `status`: the phones this machine can reach and how delivery to each went lately.

#include <algorithm>

#include "commands/commands.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "state/config.hpp"

namespace nimbrel {
namespace {

// The --json form of status. Links keeps the optional exactly as loaded from the configuration.
struct statusReport {
    std::string Config;
    std::optional<std::vector<link>> Links;
    std::string Version;
};

constexpr auto jsonFields(const statusReport*) {
    using namespace json;
    return std::tuple{field("config", &statusReport::Config), field("links", &statusReport::Links),
                      field("version", &statusReport::Version)};
}

// A LastSent of 0 stands for no delivery at all.
std::string sentPart(const link& l, Clock::time_point now) {
    return l.LastSent > 0 ? "last sent " + agoSince(l.LastSent, now) : "never sent";
}

// Four cases. Sent but never read gives a warning. Read more than a week ago gives "not collected
// since". Read more recently gives "collected". Neither read nor sent gives nothing. A LastRead
// eight days old gives " · not collected since 8d ago".
std::string collectedPart(const link& l, Clock::time_point now) {
    if (l.LastRead == 0 && l.LastSent > 0) return " \u00b7 that phone has never collected anything";
    if (l.LastRead > 0 && olderThan(l.LastRead, secondsPerWeek, now))
        return " \u00b7 not collected since " + agoSince(l.LastRead, now);
    if (l.LastRead > 0) return " \u00b7 collected " + agoSince(l.LastRead, now);
    return "";
}

} // namespace

// Exits with 1 when the configuration cannot be loaded or has no phones. The JSON form returns 0
// even then.
int cmdStatus(bool json) {
    auto loaded = load();
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    config& c = *loaded;
    if (json) {
        statusReport report{configPath(), c.Links, "1.0.0"};
        printOutLine(json::encode(report, json::Style::Report));
        return 0;
    }

    std::string out = "Nimbrel Link 1.0.0 on " + hostname() + "\nconfig: " + configPath() + "\n\n";
    if (linkCount(c) == 0) {
        out += "No phone enrolled. On the phone: Alerts -> Add a server, then\n"
               "  nimbrel-link enroll NB-XXXX-XXXX\n";
        printOut(out);
        return 1;
    }
    // A sorted copy by name, compared byte by byte, so the loaded configuration is left as it is.
    std::vector<link> sorted = *c.Links;
    std::sort(sorted.begin(), sorted.end(),
              [](const link& a, const link& b) { return a.Name < b.Name; });
    // One reading of the clock, so that every row measures against the same moment.
    const auto now = Clock::now();
    for (const link& l : sorted) {
        out += "  " + padRight(l.Name, 20) + " " + sentPart(l, now) + collectedPart(l, now) + "\n";
        // The padding puts the problem line under the "sent" column, past the 20-wide name.
        if (!l.LastErr.empty())
            out += "  " + padRight("", 20) + " last problem: " + l.LastErr + "\n";
    }
    printOut(out);
    return 0;
}

} // namespace nimbrel
