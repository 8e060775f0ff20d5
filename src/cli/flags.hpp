// SPDX-License-Identifier: Apache-2.0
#pragma once
// Splitting the arguments after the command word into flags and positional arguments.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct flags {
    std::map<std::string, std::string> Values; // flag name -> value; a bare flag holds "1"
    std::vector<std::string> Positional;

    // The flag's value, or the empty text when it was not given.
    std::string value(const std::string& name) const;
    // On when the value is exactly "1".
    bool on(const std::string& name) const;
};

// Accepts every argument list; never fails.
flags flagsOf(const std::vector<std::string>& args);

// The first candidate that is neither empty nor exactly "1"; the empty text when none is.
std::string firstUsable(std::initializer_list<std::string_view> candidates);

} // namespace nimbrel
