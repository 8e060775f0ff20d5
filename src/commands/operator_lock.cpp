// SPDX-License-Identifier: Apache-2.0
#include "commands/operator_lock.hpp"

#include "platform/process.hpp"

namespace nimbrel {

Result<configLock> lockForOperator() {
    // Other runs hold the lock for milliseconds; only a longer wait is worth a word.
    auto quick = lockConfig(std::chrono::seconds(1));
    if (!quick) return std::unexpected(quick.error());
    if (*quick) return std::move(**quick);
    printErrLine("waiting for another nimbrel-link to finish with the configuration (at most " +
                 std::to_string(operatorPatience.count()) + "s)");
    auto waited = lockConfig(operatorPatience);
    if (!waited) return std::unexpected(waited.error());
    if (!*waited) return failure(lockTimeoutText(operatorPatience));
    return std::move(**waited);
}

} // namespace nimbrel
