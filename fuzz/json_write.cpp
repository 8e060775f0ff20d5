// SPDX-License-Identifier: Apache-2.0
// The writing side: records holding arbitrary bytes in their text fields are written as
// valid UTF-8 JSON that reads back to the same record, with each invalid byte read back as
// U+FFFD.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"

using namespace nimbrel;
using fuzzcheck::require;

namespace {

// Writing must never leave text that a careless reader could take for markup or a line end.
void checkWritten(const std::string& out) {
    // Output must be valid UTF-8 even when fields held invalid bytes, and must contain no raw <,
    // >, &, U+2028 or U+2029 anywhere, so the writer has to escape them inside strings too.
    require(fuzzcheck::isValidUtf8(out), "written JSON is valid UTF-8", out);
    require(out.find_first_of("<>&") == std::string::npos, "<, > and & are escaped", out);
    require(out.find("\xE2\x80\xA8") == std::string::npos &&
                out.find("\xE2\x80\xA9") == std::string::npos,
            "U+2028 and U+2029 are escaped", out);
}

// Up to 64 arbitrary bytes, so fields see invalid UTF-8, control bytes and embedded NULs.
std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(64);
}

// Fields are consumed in a fixed order, so the same input always builds the same alert.
alert alertOf(FuzzedDataProvider& in) {
    alert a;
    for (std::string* field :
         {&a.Sev, &a.Service, &a.Title, &a.Detail, &a.Source, &a.Topic, &a.Link, &a.Key})
        *field = text(in);
    a.At = in.ConsumeIntegral<int64_t>();
    return a;
}

nimbrel::link linkOf(FuzzedDataProvider& in) {
    nimbrel::link l;
    for (std::string* field : {&l.Name, &l.Relay, &l.ID, &l.Write, &l.Pub, &l.LID, &l.LastErr})
        *field = text(in);
    // The integers take any int64 value, so extremes must round-trip exactly.
    l.Enrolled = in.ConsumeIntegral<int64_t>();
    l.LastSent = in.ConsumeIntegral<int64_t>();
    l.LastRead = in.ConsumeIntegral<int64_t>();
    return l;
}

// The record as it should read back: each text field passed through validUtf8, numbers untouched.
alert cleaned(alert a) {
    for (std::string* field :
         {&a.Sev, &a.Service, &a.Title, &a.Detail, &a.Source, &a.Topic, &a.Link, &a.Key})
        *field = validUtf8(*field);
    return a;
}

nimbrel::link cleaned(nimbrel::link l) {
    for (std::string* field : {&l.Name, &l.Relay, &l.ID, &l.Write, &l.Pub, &l.LID, &l.LastErr})
        *field = validUtf8(*field);
    return l;
}

void alertRoundTrip(const alert& a) {
    const std::string out = json::encode(a, json::Style::Compact);
    checkWritten(out);
    // Newlines inside field values must be escaped, so compact output stays on one line.
    require(out.find('\n') == std::string::npos, "compact JSON is one line", out);
    auto back = json::decode<alert>(out);
    require(back.has_value(), "the alert reads back", out);
    require(fuzzcheck::fieldsOf(*back) == fuzzcheck::fieldsOf(cleaned(a)),
            "the alert reads back the same, invalid bytes aside", out);
}

void configRoundTrip(const config& c) {
    const std::string out = encodeConfig(c);
    checkWritten(out);
    require(out.ends_with("}\n"), "the file ends with one line feed", out);
    auto back = json::decode<config>(out);
    require(back.has_value(), "the configuration reads back", out);
    config clean = c;
    if (clean.Links)
        for (auto& l : *clean.Links)
            l = cleaned(l);
    require(fuzzcheck::same(*back, clean), "the configuration reads back the same", out);

    // The report is written from the original record; clean's Write is cleared only after the file
    // comparison above, so the same record then serves as the expected report.
    const std::string report = json::encode(c, json::Style::Report);
    checkWritten(report);
    auto shown = json::decode<config>(report);
    require(shown.has_value(), "the report reads back", report);
    if (clean.Links)
        for (auto& l : *clean.Links)
            l.Write.clear();
    require(fuzzcheck::same(*shown, clean), "the report is the file without write", report);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    alertRoundTrip(alertOf(in));
    config c;
    // Links may be absent or present with zero to three entries; same() tells absent from empty,
    // so both shapes are covered.
    if (in.ConsumeBool()) {
        c.Links.emplace();
        const int count = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < count; ++i)
            c.Links->push_back(linkOf(in));
    }
    configRoundTrip(c);
    return 0;
}
