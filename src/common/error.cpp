// SPDX-License-Identifier: Apache-2.0
#include "common/error.hpp"

namespace nimbrel {

// wrap("could not read stdin: ", e) gives that prefix followed by e.text, with e kept as the
// cause.
Error wrap(std::string_view before, Error inner, std::string_view after) {
    std::string text(before);
    text += inner.text;
    text += after;
    return Error{std::move(text), std::make_shared<const Error>(std::move(inner))};
}

} // namespace nimbrel
