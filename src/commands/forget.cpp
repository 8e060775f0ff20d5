// SPDX-License-Identifier: Apache-2.0
// `forget NAME`: stop sending to one phone by removing its link here.

#include <algorithm>

#include "commands/commands.hpp"
#include "commands/operator_lock.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "state/config.hpp"

namespace nimbrel {
namespace {

std::vector<link>::iterator findByName(std::vector<link>& links, const std::string& name) {
    return std::find_if(links.begin(), links.end(),
                        [&](const link& l) { return equalFold(l.Name, name); });
}

int noSuchPhone(const std::string& name) {
    printErr("no phone called " + quote(name) + " \u2014 see: nimbrel-link status\n");
    return 1;
}

} // namespace

int cmdForget(const std::vector<std::string>& args) {
    if (args.empty()) {
        printErrLine("which one? nimbrel-link forget NAME   (see: nimbrel-link status)");
        return 2;
    }
    // Matched as the file holds names: bytes that are not UTF-8 read as U+FFFD there.
    const std::string& typed = args[0];
    const std::string name = validUtf8(typed);
    // A first look without the lock: a name that matches nothing changes nothing.
    auto loaded = load();
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    if (auto& links = linksOf(*loaded); findByName(links, name) == links.end())
        return noSuchPhone(typed);

    // Then the change itself, on the file as it stands under the lock.
    auto lock = lockForOperator();
    if (!lock) {
        printErrLine(lock.error().text);
        return 1;
    }
    loaded = load();
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    auto& links = linksOf(*loaded);
    auto match = findByName(links, name);
    if (match == links.end()) return noSuchPhone(typed);
    const std::string removed = match->Name;
    links.erase(match);
    if (auto saved = save(*loaded); !saved) {
        printErrLine(saved.error().text);
        return 1;
    }
    printOut("Forgotten " + quote(removed) +
             " here. Revoke it on the phone as well (Alerts -> that server -> Revoke):\n"
             "until you do, this machine's credential still exists.\n");
    return 0;
}

} // namespace nimbrel
