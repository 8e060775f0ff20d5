// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type: text written for the operator, plus the error it wraps.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

struct Error {
    std::string text;
    std::shared_ptr<const Error> cause; // the wrapped error, when the text was made with %w
};

inline Error fail(std::string text) {
    return Error{std::move(text), nullptr};
}

// The error of a format with one %w: `before`, the inner error's text, `after`; the inner
// error stays reachable as the cause.
Error wrap(std::string_view before, Error inner, std::string_view after = {});

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> failure(std::string text) {
    return std::unexpected(fail(std::move(text)));
}
inline std::unexpected<Error> failure(Error e) {
    return std::unexpected(std::move(e));
}

} // namespace nimbrel
