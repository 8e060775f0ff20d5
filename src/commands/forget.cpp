// `forget NAME`: stop sending to one phone by removing its link here.

#include <algorithm>

#include "commands/commands.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "state/config.hpp"

namespace nimbrel {

int cmdForget(const std::vector<std::string>& args) {
    if (args.empty()) {
        printErrLine("which one? nimbrel-link forget NAME   (see: nimbrel-link status)");
        return 2;
    }
    const std::string& name = args[0];
    auto loaded = load();
    if (!loaded) {
        printErrLine(loaded.error().text);
        return 1;
    }
    auto& links = linksOf(*loaded);
    auto match = std::find_if(links.begin(), links.end(),
                              [&](const link& l) { return equalFold(l.Name, name); });
    if (match == links.end()) {
        printErr("no phone called " + quote(name) + " \u2014 see: nimbrel-link status\n");
        return 1;
    }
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
