// SPDX-License-Identifier: Apache-2.0
#pragma once
// The configuration lock for the runs an operator sits and waits on.

#include <chrono>

#include "common/error.hpp"
#include "state/config.hpp"

namespace nimbrel {

// How long enroll and forget wait for another run to finish with the configuration: longer
// than send, since by then an enrolment code may already be spent.
inline constexpr std::chrono::seconds operatorPatience{30};

// The lock, waiting at most operatorPatience; says once on standard error that it waits.
Result<configLock> lockForOperator();

} // namespace nimbrel
