// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one JSON codec. Every record declares its fields once, with jsonFields(), and both
// reading and writing walk that declaration:
//   reading: member names matched without regard to case (simple case folding), unknown
//            members ignored, a later duplicate wins, null leaves a field as it was, a
//            value of the wrong JSON type is an error;
//   writing: members in declared order, optional members left out when empty or 0,
//            "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 bytes as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/text.hpp"

namespace nimbrel::json {

// A parsed JSON value. Objects keep every member in input order, duplicates included, so
// that "the later member wins" holds even for names that differ only in case.
struct Member;
struct Value {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    std::string text; // a string's value
    std::vector<Value> items;
    std::vector<Member> members;
};

// One member of an object. A named struct rather than std::pair: clang cannot instantiate
// std::pair<std::string, Value> while it works out whether Value is default-constructible.
struct Member {
    std::string name;
    Value value;
};

// One JSON value with only white space around it; nesting deeper than maxDepth is refused.
constexpr size_t maxDepth = 1000;
Result<Value> parse(std::string_view input);

// Input as UTF-8: a UTF-8 byte order mark is dropped (RFC 8259 allows a reader to ignore
// it, and Windows tools write one), and UTF-16 is turned into UTF-8, each unpaired surrogate
// and a final odd byte as U+FFFD. UTF-16 is known by its byte order mark or, without one (as
// `cmd /u` writes it), by a zero byte beside the first character: JSON text starts with an
// ASCII character, which UTF-16 writes beside a zero byte, while UTF-8 JSON never holds a
// zero byte. Anything else is taken as it is. Only UTF-16 is copied: into `decoded`, which
// the result then points into.
std::string_view fromByteOrder(std::string_view raw, std::string& decoded);

// --- field declarations ---

enum FieldFlags : unsigned {
    Required = 0,
    Optional = 1, // left out when empty text, 0 or an empty list
    Secret = 2,   // left out of reports (Style::Report)
    Internal = 4, // the program's own bookkeeping: left out of reports as well
};

template <typename Record, typename Type> struct Field {
    std::string_view name;
    Type Record::*member;
    unsigned flags;
};

template <typename Record, typename Type>
constexpr Field<Record, Type> field(std::string_view name, Type Record::*member,
                                    unsigned flags = Required) {
    return {name, member, flags};
}

// A record is any type for which jsonFields(const T*) is found by argument-dependent lookup.
template <typename T>
concept Record = requires(const T* p) {
    jsonFields(p);
};

enum class Style {
    Compact,  // no white space, no final line feed
    Indented, // two spaces per level
    Report,   // indented, without Secret members
};

// --- writing ---

namespace detail {

using Tree = nlohmann::ordered_json;

std::string finish(const Tree& tree, Style style);

template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

template <typename T> Tree toTree(const T& value, Style style);

template <typename T> bool isEmpty(const T& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return value.empty();
    else if constexpr (std::is_same_v<T, int64_t>)
        return value == 0;
    else if constexpr (std::is_same_v<T, bool>)
        return !value;
    else if constexpr (IsVector<T>::value)
        return value.empty();
    else if constexpr (requires { value.has_value(); })
        return !value.has_value() || isEmpty(*value);
    else
        return false;
}

template <typename T> Tree toTree(const T& value, Style style) {
    if constexpr (std::is_same_v<T, std::string>) {
        return Tree(validUtf8(value));
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) {
        return Tree(value);
    } else if constexpr (IsVector<T>::value) {
        Tree array = Tree::array();
        for (const auto& item : value)
            array.push_back(toTree(item, style));
        return array;
    } else if constexpr (requires { value.has_value(); }) {
        // A list that was never created is written as null.
        return value ? toTree(*value, style) : Tree(nullptr);
    } else {
        static_assert(Record<T>, "not a JSON record");
        Tree object = Tree::object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if ((f.flags & (Secret | Internal)) && style == Style::Report) return;
                        const auto& member = value.*(f.member);
                        if ((f.flags & Optional) && isEmpty(member)) return;
                        object[std::string(f.name)] = toTree(member, style);
                    }(),
                    ...);
            },
            jsonFields(&value));
        return object;
    }
}

} // namespace detail

template <typename T> std::string encode(const T& value, Style style) {
    return detail::finish(detail::toTree(value, style), style);
}

// --- reading ---

namespace detail {

std::string kindName(const Value& v);

// Where a value stands in the input, as the steps from it up to the top (null): spelled out
// ("links[3].name") only when an error names it, never for the values that read well.
struct Where {
    const Where* Up = nullptr;
    std::string_view Member; // the declared name of the record's member, when not an item
    size_t Item = 0;         // the place in the array, when IsItem
    bool IsItem = false;
};
std::string pathOf(const Where* at);
Error typeError(const Where* at, std::string_view expected, const Value& v);

template <typename T> Status fromValue(const Value& v, T& out, const Where* at);

template <typename T> Status recordFromValue(const Value& v, T& out, const Where* at) {
    if (v.kind != Value::Kind::Object) return std::unexpected(typeError(at, "an object", v));
    const auto fields = jsonFields(&out);
    for (const auto& [name, member] : v.members) {
        Status status;
        bool matched = false;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (matched || !equalFold(name, f.name)) return;
                        matched = true;
                        const Where here{at, f.name};
                        status = fromValue(member, out.*(f.member), &here);
                    }(),
                    ...);
            },
            fields);
        if (!status) return status;
    }
    return {};
}

template <typename T> Status fromValue(const Value& v, T& out, const Where* at) {
    if (v.kind == Value::Kind::Null) return {}; // null leaves the field as it was
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind != Value::Kind::String) return std::unexpected(typeError(at, "a string", v));
        out = v.text;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        if (v.kind == Value::Kind::Integer) {
            out = v.integer;
        } else if (v.kind == Value::Kind::Unsigned &&
                   v.unsignedInteger <= static_cast<uint64_t>(INT64_MAX)) {
            out = static_cast<int64_t>(v.unsignedInteger);
        } else {
            return std::unexpected(typeError(at, "a whole number in the signed 64-bit range", v));
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind != Value::Kind::Bool)
            return std::unexpected(typeError(at, "true or false", v));
        out = v.boolean;
    } else if constexpr (IsVector<T>::value) {
        if (v.kind != Value::Kind::Array) return std::unexpected(typeError(at, "an array", v));
        T list;
        list.reserve(v.items.size());
        for (size_t i = 0; i < v.items.size(); ++i) {
            list.emplace_back();
            const Where here{at, {}, i, true};
            auto status = fromValue(v.items[i], list.back(), &here);
            if (!status) return status;
        }
        out = std::move(list);
    } else if constexpr (requires { out.has_value(); }) {
        typename T::value_type inner{};
        auto status = fromValue(v, inner, at);
        if (!status) return status;
        out = std::move(inner);
    } else {
        static_assert(Record<T>, "not a JSON record");
        return recordFromValue(v, out, at);
    }
    return {};
}

} // namespace detail

// Decodes `input` into `out`, starting from what `out` already holds. On failure `out` may
// be partly changed; callers that care decode into a copy.
template <typename T> Status decodeInto(std::string_view input, T& out) {
    auto value = parse(input);
    if (!value) return std::unexpected(value.error());
    return detail::fromValue(*value, out, static_cast<const detail::Where*>(nullptr));
}

template <typename T> Result<T> decode(std::string_view input) {
    T out{};
    auto status = decodeInto(input, out);
    if (!status) return std::unexpected(status.error());
    return out;
}

} // namespace nimbrel::json
