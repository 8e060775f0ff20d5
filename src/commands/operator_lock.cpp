// SPDX-License-Identifier: Apache-2.0
#include "commands/operator_lock.hpp"

#include "platform/process.hpp"

namespace nimbrel {

Result<configLock> lockForOperator() {
    // Other runs hold the lock for milliseconds; only a longer wait is worth a word.
    if (auto quick = lockConfig(std::chrono::seconds(1))) return std::move(*quick);
    auto now = tryLockConfig();
    if (!now) return std::unexpected(now.error());
    if (*now) return std::move(**now);
    printErrLine("waiting for another nimbrel-link to finish with the configuration (at most " +
                 std::to_string(operatorPatience.count()) + "s)");
    return lockConfig(operatorPatience);
}

} // namespace nimbrel
