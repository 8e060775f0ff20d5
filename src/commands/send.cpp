// SPDX-License-Identifier: Apache-2.0
// `send` and `test`: build one alert from flags, arguments and stdin, and deliver it.

#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "commands/send_records.hpp"
#include "commands/stdin_reader.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace nimbrel {
namespace {

// The one-line machine-readable result of --json.
struct sendResult {
    alert Alert;
    bool Ok = false;
    std::vector<std::string> Problems;
    int64_t Sent = 0;
};

// Gives the --json line its lower-case keys alert, ok, problems and sent.
constexpr auto jsonFields(const sendResult*) {
    using namespace json;
    return std::tuple{field("alert", &sendResult::Alert), field("ok", &sendResult::Ok),
                      field("problems", &sendResult::Problems), field("sent", &sendResult::Sent)};
}

} // namespace

// Later sources override earlier ones: the default sev2, then stdin's JSON, then the --sev1,
// --sev2 and --sev3 switches, then a --sev value, then the positional arguments and named flags.
Result<alert> buildAlert(const flags& f, const std::optional<std::string>& stdinBytes, int64_t at,
                         const std::string& host) {
    alert a;
    a.Sev = "sev2";
    a.At = at;
    if (stdinBytes) {
        auto in = json::decode<alertInput>(*stdinBytes);
        if (!in) return failure("stdin is not valid JSON: " + in.error().text);
        // The short name is offered to firstUsable first: Sev before Severity, Title before
        // Message, Key before DedupeKey.
        a.Sev = firstUsable({in->Sev, in->Severity});
        a.Title = firstUsable({in->Title, in->Message});
        a.Key = firstUsable({in->Key, in->DedupeKey});
        a.Service = in->Service;
        a.Detail = in->Detail;
        a.Source = in->Source;
        a.Topic = in->Topic;
        a.Link = in->Link;
    }
    // Checked in this order, so with both --sev1 and --sev3 the alert is sev3.
    for (const char* sev : {"sev1", "sev2", "sev3"})
        if (f.on(sev)) a.Sev = sev;
    // An empty --sev value, or "1", leaves the severity as it was.
    if (auto sev = f.value("sev"); !sev.empty() && sev != "1") a.Sev = sev;
    if (f.Positional.size() > 0) a.Title = f.Positional[0];
    if (f.Positional.size() > 1) a.Detail = f.Positional[1];
    // The flag is offered first and stdin's value second. Source falls back to this machine's host
    // name last.
    a.Service = firstUsable({f.value("service"), a.Service});
    a.Key = firstUsable({f.value("key"), a.Key});
    a.Topic = firstUsable({f.value("topic"), a.Topic});
    a.Link = firstUsable({f.value("link"), a.Link});
    a.Source = firstUsable({f.value("source"), a.Source, host});
    // Any other severity, from stdin or --sev, becomes sev2. For example --sev=sev9 sends a sev2
    // alert.
    if (a.Sev != "sev1" && a.Sev != "sev2" && a.Sev != "sev3") a.Sev = "sev2";
    if (a.Title.empty())
        return failure("what happened? nimbrel-link send --sev2 \"Acks are slow\"");
    // Service "db" and title "Acks are slow" give the key "db|Acks are slow". With no service it
    // is "|Acks are slow".
    if (a.Key.empty()) a.Key = a.Service + "|" + a.Title;
    return a;
}

// Exit status 1 for a configuration problem or nothing delivered, 2 for bad input, and 0 once any
// phone got the alert.
int cmdSend(const std::vector<std::string>& args) {
    const flags f = flagsOf(args);
    auto bytes = readConfigFile();
    if (!bytes) {
        printErrLine(bytes.error().text);
        return 1;
    }
    // A missing file is not an error here. It decodes as an empty config, which then fails the
    // check for enrolled phones.
    const bool exists = bytes->has_value();
    // The raw bytes are kept and handed to send along with the decoded configuration.
    const std::string loadedFrom = exists ? std::move(**bytes) : std::string();
    auto loaded = exists ? decodeConfig(loadedFrom) : Result<config>(config{});
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    config& c = *loaded;
    if (linkCount(c) == 0) {
        printErr("no phone enrolled yet \u2014 run: nimbrel-link enroll NB-XXXX-XXXX\n");
        return 1;
    }

    // Read before stdin, so the alert's time does not include up to two seconds of waiting for
    // input.
    const int64_t at = nowMilliseconds();
    std::optional<std::string> input;
    if (f.on("stdin")) {
        auto bytes = readStdin(std::chrono::seconds(2));
        if (!bytes) {
            printErrLine(bytes.error().text);
            return 2;
        }
        input = std::move(*bytes);
    }
    auto built = buildAlert(f, input, at, hostname());
    if (!built) {
        printErrLine(built.error().text);
        return 2;
    }
    const alert& a = *built;

    // Matched as the file holds names: bytes that are not UTF-8 read as U+FFFD there.
    delivery d = send(c, loadedFrom, validUtf8(f.value("to")), a);
    // Problems are reported in the JSON line too, and ok is true exactly when at least one phone
    // was sent the alert.
    if (f.on("json")) {
        printOutLine(
            json::encode(sendResult{a, d.Count > 0, d.Problems, d.Count}, json::Style::Compact));
    } else {
        std::string errors;
        if (d.Count > 0) printOut("sent to " + std::to_string(d.Count) + " phone(s)\n");
        // Problems carry "warning: " only when something went out. Otherwise they are the errors
        // of a failed run.
        for (const auto& problem : d.Problems)
            errors += (d.Count > 0 ? "warning: " : "") + problem + "\n";
        // The alert went out whatever happened to the bookkeeping, so the exit status stays
        // delivery's alone: a retry would only put it on the phone twice. When another run
        // kept the configuration from us, the operator may still want to know.
        if (d.LockError)
            errors += std::string(d.Count > 0 ? "warning: the delivery was not recorded: "
                                              : "warning: the attempt was not recorded: ") +
                      d.LockError->text + "\n";
        // All lines of errors and warnings go out in a single write.
        printErr(errors);
    }
    return d.Count > 0 ? 0 : 1;
}

} // namespace nimbrel
