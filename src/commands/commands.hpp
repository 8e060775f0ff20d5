// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command handlers; each prints its own failures and returns the exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "relay/seal.hpp"
#include "state/config.hpp"

namespace nimbrel {

int cmdSend(const std::vector<std::string>& args);
int cmdEnroll(const std::vector<std::string>& args);
int cmdStatus(bool json);
int cmdForget(const std::vector<std::string>& args);

// What one delivery run did.
struct delivery {
    int64_t Count = 0;                 // phones that took the alert
    std::vector<std::string> Problems; // at most one per selected phone, in link order
    std::optional<Error> LockError;    // the bookkeeping was not saved for want of the lock
};

// Seals and posts the alert to every link whose name matches `to` (all when empty), records
// the outcome in each link and saves the bookkeeping. `c` was decoded from `loadedFrom`, the
// configuration file's bytes.
delivery send(config& c, std::string_view loadedFrom, const std::string& to, const alert& a);

} // namespace nimbrel
