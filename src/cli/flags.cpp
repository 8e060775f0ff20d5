// SPDX-License-Identifier: Apache-2.0
#include "cli/flags.hpp"

#include <algorithm>
#include <array>

namespace nimbrel {
namespace {

// The only flags that never take a value.
constexpr std::array<std::string_view, 7> switchFlags = {"help", "json",  "sev1",   "sev2",
                                                         "sev3", "stdin", "version"};

bool isFlag(std::string_view arg) {
    return arg.size() >= 2 && arg.starts_with("--");
}

} // namespace

std::string flags::value(const std::string& name) const {
    auto found = Values.find(name);
    return found == Values.end() ? std::string() : found->second;
}

bool flags::on(const std::string& name) const {
    return value(name) == "1";
}

flags flagsOf(const std::vector<std::string>& args) {
    flags result;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!isFlag(arg)) {
            result.Positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        if (auto eq = name.find('='); eq != std::string::npos) {
            result.Values[name.substr(0, eq)] = name.substr(eq + 1);
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O3 reports an impossible overlap in std::string's inlined copy when a
// string is assigned a short literal (a known -Wrestrict false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        } else if (std::ranges::find(switchFlags, name) != switchFlags.end()) {
            result.Values[name] = "1";
        } else if (i + 1 < args.size() && !isFlag(args[i + 1])) {
            result.Values[name] = args[++i];
        } else {
            result.Values[name] = "1";
        }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    return result;
}

std::string firstUsable(std::initializer_list<std::string_view> candidates) {
    for (auto candidate : candidates)
        if (!candidate.empty() && candidate != "1") return std::string(candidate);
    return {};
}

} // namespace nimbrel
