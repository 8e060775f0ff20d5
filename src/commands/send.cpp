// `send` and `test`: build one alert from flags, arguments and stdin, and deliver it.

#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "commands/stdin_reader.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"

namespace nimbrel {
namespace {

// The alert as a monitoring system may pipe it in; every member optional.
struct alertInput {
    std::string Sev, Severity, Service, Title, Message, Detail, Source, Topic, Link, Key, DedupeKey;
};

constexpr auto jsonFields(const alertInput*) {
    using namespace json;
    return std::tuple{
        field("Sev", &alertInput::Sev),
        field("Severity", &alertInput::Severity),
        field("Service", &alertInput::Service),
        field("Title", &alertInput::Title),
        field("Message", &alertInput::Message),
        field("Detail", &alertInput::Detail),
        field("Source", &alertInput::Source),
        field("Topic", &alertInput::Topic),
        field("Link", &alertInput::Link),
        field("Key", &alertInput::Key),
        field("DedupeKey", &alertInput::DedupeKey),
    };
}

// The one-line machine-readable result of --json.
struct sendResult {
    alert Alert;
    bool Ok = false;
    std::vector<std::string> Problems;
    int64_t Sent = 0;
};

constexpr auto jsonFields(const sendResult*) {
    using namespace json;
    return std::tuple{field("alert", &sendResult::Alert), field("ok", &sendResult::Ok),
                      field("problems", &sendResult::Problems), field("sent", &sendResult::Sent)};
}

} // namespace

int cmdSend(const std::vector<std::string>& args) {
    const flags f = flagsOf(args);
    auto loaded = load();
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    config& c = *loaded;
    if (linkCount(c) == 0) {
        printErr("no phone enrolled yet \u2014 run: nimbrel-link enroll NB-XXXX-XXXX\n");
        return 1;
    }

    alert a;
    a.Sev = "sev2";
    a.At = nowMilliseconds();
    if (f.on("stdin")) {
        auto bytes = readStdin(std::chrono::seconds(2));
        if (!bytes) {
            printErrLine(bytes.error().text);
            return 2;
        }
        auto in = json::decode<alertInput>(*bytes);
        if (!in) {
            printErrLine("stdin is not valid JSON: " + in.error().text);
            return 2;
        }
        a.Sev = firstUsable({in->Sev, in->Severity});
        a.Title = firstUsable({in->Title, in->Message});
        a.Key = firstUsable({in->Key, in->DedupeKey});
        a.Service = in->Service;
        a.Detail = in->Detail;
        a.Source = in->Source;
        a.Topic = in->Topic;
        a.Link = in->Link;
    }
    for (const char* sev : {"sev1", "sev2", "sev3"})
        if (f.on(sev)) a.Sev = sev;
    if (auto sev = f.value("sev"); !sev.empty() && sev != "1") a.Sev = sev;
    if (f.Positional.size() > 0) a.Title = f.Positional[0];
    if (f.Positional.size() > 1) a.Detail = f.Positional[1];
    a.Service = firstUsable({f.value("service"), a.Service});
    a.Key = firstUsable({f.value("key"), a.Key});
    a.Topic = firstUsable({f.value("topic"), a.Topic});
    a.Link = firstUsable({f.value("link"), a.Link});
    a.Source = firstUsable({f.value("source"), a.Source, hostname()});
    if (a.Sev != "sev1" && a.Sev != "sev2" && a.Sev != "sev3") a.Sev = "sev2";
    if (a.Title.empty()) {
        printErrLine("what happened? nimbrel-link send --sev2 \"Acks are slow\"");
        return 2;
    }
    if (a.Key.empty()) a.Key = a.Service + "|" + a.Title;

    delivery d = send(c, f.value("to"), a);
    if (f.on("json")) {
        printOutLine(
            json::encode(sendResult{a, d.Count > 0, d.Problems, d.Count}, json::Style::Compact));
    } else {
        std::string errors;
        if (d.Count > 0) printOut("sent to " + std::to_string(d.Count) + " phone(s)\n");
        for (const auto& problem : d.Problems)
            errors += (d.Count > 0 ? "warning: " : "") + problem + "\n";
        printErr(errors);
    }
    if (d.LockError) {
        // Never a silent lost update: say the bookkeeping was not saved, and fail.
        printErrLine(d.LockError->text);
        return 1;
    }
    return d.Count > 0 ? 0 : 1;
}

} // namespace nimbrel
