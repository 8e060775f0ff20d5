// SPDX-License-Identifier: Apache-2.0
// `enroll` / `enrol`: spend a phone's one-time code at the relay and store the new link.

#include <algorithm>

#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "commands/enroll_records.hpp"
#include "commands/operator_lock.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "relay/post.hpp"
#include "state/config.hpp"

namespace nimbrel {
namespace {

std::string relayBase(const flags& f) {
    if (auto given = f.value("relay"); !given.empty()) return given;
    if (auto fromEnvironment = platform::environment("NIMBREL_RELAY");
        fromEnvironment && !fromEnvironment->empty())
        return *fromEnvironment;
    return "https://" NIMBREL_DEFAULT_RELAY_HOST "/relay";
}

} // namespace

int cmdEnroll(const std::vector<std::string>& args) {
    const flags f = flagsOf(args);
    if (f.Positional.empty()) {
        printErrLine("which code? nimbrel-link enroll NB-XXXX-XXXX");
        return 2;
    }
    // The name is stored, sent and matched by --to and forget as the file will hold it (a
    // byte that is not UTF-8 as U+FFFD), and shown to the operator as typed.
    std::string typedName = f.value("name");
    if (typedName.empty()) typedName = hostname();
    const std::string name = validUtf8(typedName);
    const std::string relay = relayBase(f);

    // The code can be spent only once: first make sure that what the relay gives can be kept.
    if (auto before = load(); !before) {
        printErrLine(before.error().text);
        return 1;
    }
    if (auto savable = checkSavable(); !savable) {
        printErrLine(savable.error().text);
        return 1;
    }

    const std::string body =
        json::encode(enrolRequest{f.Positional[0], name}, json::Style::Compact);
    auto answerBody = post(relayCallUrl(relay, "/link"), body, "application/json", "");
    if (!answerBody) {
        printErrLine(answerBody.error().text);
        return 1;
    }
    auto answer = json::decode<enrolAnswer>(*answerBody);
    if (!answer || answer->ID.empty() || answer->Write.empty()) {
        printErrLine("the relay's answer made no sense \u2014 try again");
        return 1;
    }

    // From here the code is spent; hold the lock so no other run's change is lost.
    auto lock = lockForOperator();
    if (!lock) {
        printErrLine("enrolled, but could not save: " + lock.error().text);
        return 1;
    }
    auto loaded = load();
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    auto& links = linksOf(*loaded);
    if (auto same = std::find_if(links.begin(), links.end(),
                                 [&](const link& l) { return l.ID == answer->ID; });
        same != links.end())
        links.erase(same);
    link added;
    added.Name = name;
    added.Relay = relay;
    added.ID = answer->ID;
    added.Write = answer->Write;
    added.Pub = answer->Pub;
    added.LID = answer->LID;
    added.Enrolled = nowSeconds();
    links.push_back(std::move(added));
    if (auto saved = save(*loaded); !saved) {
        printErrLine("enrolled, but could not save: " + saved.error().text);
        return 1;
    }
    printOut("Linked as " + quote(typedName) + ". " + std::to_string(links.size()) +
             " phone(s) reachable from this machine.\nTry it:  nimbrel-link test\n");
    return 0;
}

} // namespace nimbrel
