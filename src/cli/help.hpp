// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace nimbrel {

inline constexpr const char* versionLine = "nimbrel-link 1.0.0";

// The whole help text, ending with the configuration path.
std::string usageText();

// Writes the help text to standard output in one write.
void usage();

} // namespace nimbrel
