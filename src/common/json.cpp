#include "common/json.hpp"

namespace nimbrel::json {
namespace {

// Builds a Value tree from the parser's events. Keeping our own tree (rather than the
// library's) keeps duplicate members and their order, and lets us stop at a depth limit
// instead of recursing without bound.
struct TreeBuilder {
    Value root;
    std::vector<Value*> open; // the containers not yet closed, innermost last
    std::string pendingKey;
    bool started = false;
    std::string error;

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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The library's text starts with an internal tag and may quote raw input bytes.
        std::string_view what = e.what();
        if (auto close = what.find("] ");
            what.starts_with("[json.exception.") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        error = printable(what);
        return false;
    }
};

} // namespace

Result<Value> parse(std::string_view input) {
    // The library skips a leading byte order mark; JSON text has none.
    if (input.starts_with("\xEF\xBB\xBF"))
        return failure("syntax error at byte 1: a byte order mark is not JSON");
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        builder.error = printable(e.what());
    }
    if (!ok || !builder.started) {
        return failure(builder.error.empty() ? std::string("unexpected end of input")
                                             : builder.error);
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
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
        return "the number " + (v.kind == Value::Kind::Integer ? std::to_string(v.integer)
                                                               : std::to_string(v.unsignedInteger));
    case Value::Kind::Float:
        return "the number " + v.text;
    case Value::Kind::String:
        return "a string";
    case Value::Kind::Array:
        return "an array";
    case Value::Kind::Object:
        return "an object";
    }
    return "a value";
}

Error typeError(std::string_view path, std::string_view expected, const Value& v) {
    std::string text;
    if (!path.empty()) text = "cannot read " + printable(path) + ": ";
    text += "expected " + std::string(expected) + ", found " + kindName(v);
    return fail(std::move(text));
}

std::string finish(const Tree& tree, Style style) {
    const std::string raw = tree.dump(style == Style::Compact ? -1 : 2, ' ', false,
                                      nlohmann::json::error_handler_t::replace);
    // The library leaves these unescaped; they can stand only inside strings, so a plain
    // pass over the whole text is exact.
    std::string out;
    out.reserve(raw.size() + raw.size() / 8);
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                 (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    return out;
}

} // namespace detail
} // namespace nimbrel::json
