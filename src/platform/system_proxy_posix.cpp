// SPDX-License-Identifier: Apache-2.0
// The system's own proxy setting on POSIX systems: there is none beyond the environment's
// variables, which the relay exchange reads itself.

#include "platform/platform.hpp"

namespace nimbrel::platform {

systemProxySetting systemProxy() {
    return {};
}

} // namespace nimbrel::platform
