// SPDX-License-Identifier: Apache-2.0
// The send command's argument list, split from the input at NUL bytes, through flagsOf and
// the building of the alert. The first part stands for stdin and is used only when the
// arguments ask for --stdin.

#include <algorithm>

#include "commands/send_records.hpp"
#include "fuzz_check.hpp"

using namespace nimbrel;
using fuzzcheck::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzzcheck::splitOnNul(fuzzcheck::bytesOf(data, size));
    const std::string stdinText = parts.front();
    const std::vector<std::string> args(parts.begin() + 1, parts.end());

    const flags f = flagsOf(args);
    require(f.Positional.size() + f.Values.size() <= args.size(), "no more flags than arguments");
    for (const auto& p : f.Positional)
        require(std::ranges::find(args, p) != args.end(), "positionals are arguments", p);

    std::optional<std::string> input;
    if (f.on("stdin")) input = stdinText;
    const std::string host = "host-b";
    auto built = buildAlert(f, input, 42, host);
    if (!built) {
        const std::string& why = built.error().text;
        require(why == "what happened? nimbrel-link send --sev2 \"Acks are slow\"" ||
                    (input && why.starts_with("stdin is not valid JSON: ")),
                "a refusal is one of the two exit-2 lines", why);
        return 0;
    }
    const alert& a = *built;
    require(a.Sev == "sev1" || a.Sev == "sev2" || a.Sev == "sev3", "severity is known", a.Sev);
    require(!a.Title.empty(), "an alert has a title");
    require(!a.Key.empty() && !a.Source.empty() && a.At == 42, "key, source and time");
    if (!f.Positional.empty())
        require(a.Title == f.Positional[0], "the first argument is the title");
    if (f.Positional.size() > 1) require(a.Detail == f.Positional[1], "the second is the detail");
    if (const auto sev = f.value("sev"); sev == "sev1" || sev == "sev2" || sev == "sev3")
        require(a.Sev == sev, "--sev with a known severity wins", sev);

    // What gets sealed reads back as the same alert, invalid bytes aside.
    auto back = json::decode<alert>(json::encode(a, json::Style::Compact));
    require(back.has_value(), "the alert reads its own writing");
    alert clean = a;
    for (std::string* text : {&clean.Sev, &clean.Service, &clean.Title, &clean.Detail,
                              &clean.Source, &clean.Topic, &clean.Link, &clean.Key})
        *text = validUtf8(*text);
    require(fuzzcheck::fieldsOf(*back) == fuzzcheck::fieldsOf(clean), "the alert reads back");
    return 0;
}
