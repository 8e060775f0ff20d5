#pragma once
// The command handlers; each prints its own failures and returns the exit status.

#include <string>
#include <vector>

namespace nimbrel {

int cmdSend(const std::vector<std::string>& args);
int cmdEnroll(const std::vector<std::string>& args);
int cmdStatus(bool json);
int cmdForget(const std::vector<std::string>& args);

} // namespace nimbrel
