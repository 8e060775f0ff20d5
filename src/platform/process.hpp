// SPDX-License-Identifier: Apache-2.0
#pragma once
// Process-level helpers: the host name and printing to the two output streams.

#include <string>
#include <string_view>

namespace nimbrel {

// The host name the system reports, or "a server" when it cannot be had or is empty.
std::string hostname();

// Writes the text as it is, in one write.
void printOut(std::string_view text);
void printErr(std::string_view text);

// Writes the text followed by one line feed.
void printOutLine(std::string_view text);
void printErrLine(std::string_view text);

} // namespace nimbrel
