// SPDX-License-Identifier: Apache-2.0
#include "common/json.hpp"

namespace nimbrel::json {
namespace {

// The kind of fault in one of the library's messages, without its internal tag, its own idea
// of the place, and the input it quotes near the fault ("last read: '...'", "parsing
// '...'"): the input may be a credential from the file.
std::string faultKind(std::string what, const std::string& lastToken) {
    if (auto close = what.find("] "); what.starts_with("[json.exception.") &&
                                      close != std::string::npos)
        what.erase(0, close + 2);
    if (what.starts_with("parse error")) {
        if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    }
    const std::string quoted = "; last read: '" + lastToken + "'";
    if (auto at = what.find(quoted); at != std::string::npos) {
        what.erase(at, quoted.size());
    } else if (auto from = what.find("; last read: "); from != std::string::npos) {
        const auto to = what.find("; expected ", from);
        what.erase(from, to == std::string::npos ? std::string::npos : to - from);
    }
    if (auto at = what.find(" parsing '"); at != std::string::npos) what.erase(at);
    return printable(what);
}

// Builds a Value tree from the parser's events. Keeping our own tree (rather than the
// library's) keeps duplicate members and their order, and lets us stop at a depth limit
// instead of recursing without bound.
struct TreeBuilder {
    Value root;
    std::vector<Value*> open; // the containers not yet closed, innermost last
    std::string pendingKey;
    bool started = false;
    std::string error;         // the kind of fault, without its place
    size_t errorPosition = 0;  // bytes read when the parser gave up; 0 for no place

    Value& place(Value value) {
        if (open.empty()) {
            root = std::move(value);
            started = true;
            return root;
        }
        Value& parent = *open.back();
        if (parent.kind == Value::Kind::Array) {
            parent.items.push_back(std::move(value));
            return parent.items.back();
        }
        parent.members.push_back({std::move(pendingKey), std::move(value)});
        pendingKey.clear();
        return parent.members.back().value;
    }

    bool scalar(Value value) {
        place(std::move(value));
        return true;
    }

    bool openContainer(Value::Kind kind) {
        if (open.size() >= maxDepth) {
            error = "nested more than " + std::to_string(maxDepth) + " levels deep";
            return false;
        }
        Value value;
        value.kind = kind;
        open.push_back(&place(std::move(value)));
        return true;
    }

    bool null() { return scalar(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(int64_t i) {
        Value v;
        v.kind = Value::Kind::Integer;
        v.integer = i;
        return scalar(std::move(v));
    }
    bool number_unsigned(uint64_t u) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsignedInteger = u;
        return scalar(std::move(v));
    }
    bool number_float(double, const std::string& raw) {
        Value v;
        v.kind = Value::Kind::Float;
        v.text = raw;
        return scalar(std::move(v));
    }
    bool string(std::string& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    bool binary(std::vector<std::uint8_t>&) { return false; } // not produced by JSON text
    bool start_object(std::size_t) { return openContainer(Value::Kind::Object); }
    bool key(std::string& k) {
        pendingKey = std::move(k);
        return true;
    }
    bool end_object() {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return openContainer(Value::Kind::Array); }
    bool end_array() {
        open.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& e) {
        errorPosition = position;
        error = faultKind(e.what(), lastToken);
        return false;
    }
};

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a backslash-u escape (six characters) at s[at], or -1 when there is none.
int32_t escapedUnit(std::string_view s, size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int32_t unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        if (!isHex(s[i])) return -1;
        const char c = s[i];
        unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

bool isHighSurrogate(int32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(int32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Text from outside (a log line piped in, a hand-edited file) may hold bytes that are not
// UTF-8, or escape half of a surrogate pair. Each such byte or escape reads as U+FFFD, as
// writing does, rather than making the whole input unreadable. Outside strings nothing
// changes the verdict: U+FFFD is as much a syntax error there as the byte was.
std::string mendText(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    bool inString = false;
    for (size_t at = 0; at < in.size();) {
        // Most bytes are ASCII that nothing here changes, in or out of a string: copied in runs.
        size_t plain = at;
        while (plain < in.size() && in[plain] != '"' && in[plain] != '\\' && in[plain] != '\0' &&
               static_cast<unsigned char>(in[plain]) < 0x80)
            ++plain;
        if (plain > at) {
            out.append(in.substr(at, plain - at));
            at = plain;
            continue;
        }
        const char c = in[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const auto [cp, len] = utf8At(in, at);
            if (cp < 0)
                out += "\xEF\xBF\xBD";
            else
                out.append(in.substr(at, len));
            at += len;
            continue;
        }
        if (!inString) {
            inString = c == '"';
            // The parser takes a NUL for the end of the input; any other control character
            // is the syntax error it should be.
            out += c == '\0' ? '\x01' : c;
            ++at;
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            const int32_t unit = escapedUnit(in, at);
            if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(in, at + 6))) {
                out.append(in.substr(at, 12));
                at += 12;
            } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                out += "\\ufffd";
                at += 6;
            } else {
                // Any other escape: its second character is never a quote that ends the string.
                out.append(in.substr(at, std::min<size_t>(2, in.size() - at)));
                at += 2;
            }
            continue;
        }
        out += c;
        ++at;
    }
    return out;
}

// Line and column (both from 1) of the character at which the parser gave up, `position`
// being the bytes it had read. Columns count characters, so a byte that read as U+FFFD
// counts as the one character it was, and the end of the input as one more.
std::pair<size_t, size_t> placeOf(std::string_view text, size_t position) {
    size_t line = 1;
    size_t column = 0;
    const size_t end = std::min(position, text.size());
    for (size_t at = 0; at < end;) {
        if (text[at] == '\n') {
            ++line;
            column = 0;
            ++at;
            continue;
        }
        ++column;
        at += utf8At(text, at).length;
    }
    return {line, column + (position - end)};
}

} // namespace

std::string_view fromByteOrder(std::string_view raw, std::string& decoded) {
    if (raw.starts_with("\xEF\xBB\xBF")) return raw.substr(3);
    bool little = raw.starts_with("\xFF\xFE");
    bool big = raw.starts_with("\xFE\xFF");
    size_t at = 2;
    if (!little && !big && raw.size() >= 2 && (raw[0] == '\0') != (raw[1] == '\0')) {
        little = raw[1] == '\0';
        big = !little;
        at = 0;
    }
    if (!little && !big) return raw;
    const auto unitAt = [&](size_t at) -> int32_t {
        const auto a = static_cast<unsigned char>(raw[at]);
        const auto b = static_cast<unsigned char>(raw[at + 1]);
        return little ? a | b << 8 : a << 8 | b;
    };
    decoded.reserve(raw.size());
    for (; at + 1 < raw.size(); at += 2) {
        int32_t cp = unitAt(at);
        if (isHighSurrogate(cp) && at + 3 < raw.size() && isLowSurrogate(unitAt(at + 2))) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unitAt(at + 2) - 0xDC00);
            at += 2;
        } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
            cp = 0xFFFD;
        }
        appendUtf8(decoded, cp);
    }
    if (at < raw.size()) appendUtf8(decoded, 0xFFFD);
    return decoded;
}

Result<Value> parse(std::string_view raw) {
    std::string decoded;
    std::string input = mendText(fromByteOrder(raw, decoded));
    // The library skips a byte order mark of its own at the very start: one more is not
    // JSON, and a blank in front lets the library see it as the fault it is.
    const bool guarded = input.starts_with("\xEF\xBB\xBF");
    if (guarded) input.insert(0, 1, ' ');
    TreeBuilder builder;
    bool ok = false;
    try {
        // An iterator range, so that a NUL byte is input like any other, not its end.
        ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        builder.error = printable(e.what());
    }
    if (!ok || !builder.started) {
        if (builder.error.empty()) return failure(std::string("unexpected end of input"));
        if (builder.errorPosition == 0) return failure(builder.error);
        const auto [line, column] =
            placeOf(std::string_view(input).substr(guarded ? 1 : 0),
                    builder.errorPosition - (guarded ? 1 : 0));
        return failure("parse error at line " + std::to_string(line) + ", column " +
                       std::to_string(column) + ": " + builder.error);
    }
    return std::move(builder.root);
}

namespace detail {

std::string kindName(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Bool:
        return "a boolean";
    // Never the value itself: it may be a secret misplaced by a hand edit.
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
    case Value::Kind::Float:
        return "a number";
    case Value::Kind::String:
        return "a string";
    case Value::Kind::Array:
        return "an array";
    case Value::Kind::Object:
        return "an object";
    }
    return "a value";
}

std::string pathOf(const Where* at) {
    if (!at) return {};
    std::string up = pathOf(at->Up);
    if (at->IsItem) return up + "[" + std::to_string(at->Item) + "]";
    return up.empty() ? std::string(at->Member) : up + "." + std::string(at->Member);
}

Error typeError(const Where* at, std::string_view expected, const Value& v) {
    const std::string path = pathOf(at);
    std::string text;
    if (!path.empty()) text = "cannot read " + printable(path) + ": ";
    text += "expected " + std::string(expected) + ", found " + kindName(v);
    return fail(std::move(text));
}

std::string finish(const Tree& tree, Style style) {
    const std::string raw = tree.dump(style == Style::Compact ? -1 : 2, ' ', false,
                                      nlohmann::json::error_handler_t::replace);
    // The library leaves these unescaped; they can stand only inside strings, so a plain
    // pass over the whole text is exact. Runs without them are copied whole.
    std::string out;
    out.reserve(raw.size() + raw.size() / 8);
    const auto special = [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; };
    size_t at = 0;
    for (;;) {
        size_t mark = at;
        while (mark < raw.size() && !special(raw[mark]))
            ++mark;
        out.append(raw, at, mark - at);
        if (mark == raw.size()) break;
        at = mark + 1;
        const char c = raw[mark];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (mark + 2 < raw.size() && raw[mark + 1] == '\x80' &&
                 (raw[mark + 2] == '\xA8' || raw[mark + 2] == '\xA9')) {
            out += raw[mark + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            at = mark + 3;
        } else
            out += c;
    }
    return out;
}

} // namespace detail
} // namespace nimbrel::json
