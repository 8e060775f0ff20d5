// SPDX-License-Identifier: Apache-2.0
// Every record the program reads from outside — the configuration file, the relay's
// enrolment answer, delivery receipt and error body, and an alert piped to stdin — read
// from the same arbitrary bytes.

#include "commands/deliver_records.hpp"
#include "commands/enroll_records.hpp"
#include "commands/send_records.hpp"
#include "common/clock.hpp"
#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "relay/relay_errors.hpp"

using namespace nimbrel;
using fuzzcheck::require;

namespace {

// A configuration that reads must write, read back to the same record, and write the same
// bytes again: otherwise every save would drift the file.
void configRoundTrip(std::string_view input) {
    auto c = json::decode<config>(input);
    if (!c) return;
    const std::string once = encodeConfig(*c);
    require(fuzzcheck::isValidUtf8(once), "config writes valid UTF-8", once);
    auto back = json::decode<config>(once);
    require(back.has_value(), "config reads its own writing", once);
    require(fuzzcheck::same(*c, *back), "config reads back to the same record", once);
    require(encodeConfig(*back) == once, "config writes the same bytes twice", once);

    // The report leaves the credentials out and nothing else.
    auto report = json::decode<config>(json::encode(*c, json::Style::Report));
    require(report.has_value(), "config report reads back");
    config withoutSecrets = *c;
    if (withoutSecrets.Links)
        for (auto& l : *withoutSecrets.Links)
            l.Write.clear();
    require(fuzzcheck::same(withoutSecrets, *report), "config report is the file without write");
}

void enrolmentAnswer(std::string_view input) {
    auto answer = json::decode<enrolAnswer>(input);
    if (!answer) return;
    auto back = json::decode<enrolAnswer>(json::encode(*answer, json::Style::Compact));
    require(back.has_value(), "enrolment answer reads its own writing");
    require(std::tie(back->ID, back->Write, back->Pub, back->LID) ==
                std::tie(answer->ID, answer->Write, answer->Pub, answer->LID),
            "enrolment answer reads back the same");
}

// Delivery turns a long silence into "<days>d ago"; read_ago may be any int64.
void deliveryReceipt(std::string_view input) {
    receipt r;
    if (!json::decodeInto(input, r)) return;
    if (r.ReadAgo <= 604800) return;
    const std::string text = agoText(static_cast<WideInt>(r.ReadAgo) * 1'000'000'000);
    require(text == std::to_string(r.ReadAgo / 86400) + "d ago", "days since last read", text);
}

bool isBareCodePoint(int32_t cp) {
    using unicode::GeneralCategory;
    switch (unicode::generalCategory(cp)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
        return false;
    default:
        return true;
    }
}

// The relay's error code reaches the operator's terminal: it must not be able to steer it.
void relayErrorText(std::string_view input, long status) {
    const std::string text = relayFailureText(status, input);
    require(fuzzcheck::isValidUtf8(text), "relay failure text is valid UTF-8", text);
    auto fault = json::decode<relayFault>(input);
    const std::string code = fault ? fault->Error : std::string();
    if (auto known = relayErrors.find(code); known != relayErrors.end()) {
        require(text == known->second, "a known code gives its message", text);
        return;
    }
    const std::string prefix = "the relay said " + std::to_string(status);
    require(text.starts_with(prefix), "unknown codes give the status", text);
    if (code.empty()) {
        require(text == prefix, "no code, nothing after the status", text);
        return;
    }
    require(text.size() > prefix.size() + 1 && text[prefix.size()] == ' ',
            "the code follows the status after one space", text);
    const std::string_view shown = std::string_view(text).substr(prefix.size() + 1);
    for (size_t at = 0; at < shown.size();) {
        const auto step = utf8At(shown, at);
        require(step.codePoint >= 0 && isBareCodePoint(step.codePoint),
                "no control, format or separator characters in the code", text);
        at += step.length;
    }
}

// What `send --stdin` makes of the bytes.
void stdinAlert(std::string_view input) {
    const flags f = flagsOf({"--stdin"});
    const std::string host = "host-a";
    auto in = json::decode<alertInput>(input);
    auto built = buildAlert(f, std::string(input), 1234, host);
    if (!in) {
        require(!built && built.error().text == "stdin is not valid JSON: " + in.error().text,
                "unreadable stdin is refused with the reader's reason");
        return;
    }
    const std::string title = firstUsable({in->Title, in->Message});
    if (title.empty()) {
        require(!built && built.error().text ==
                              "what happened? nimbrel-link send --sev2 \"Acks are slow\"",
                "no title is refused");
        return;
    }
    require(built.has_value(), "a titled input builds an alert");
    const alert& a = *built;
    require(a.Sev == "sev1" || a.Sev == "sev2" || a.Sev == "sev3", "severity is known", a.Sev);
    require(a.Title == title && !a.Key.empty() && a.At == 1234, "title, key and time");
    require(a.Source == firstUsable({in->Source, host}), "source falls back to the host");
    require(fuzzcheck::isValidUtf8(json::encode(a, json::Style::Compact)),
            "the alert writes valid UTF-8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzzcheck::bytesOf(data, size);
    configRoundTrip(input);
    enrolmentAnswer(input);
    deliveryReceipt(input);
    relayErrorText(input, 409);
    relayErrorText(input, 300 + static_cast<long>(size % 300));
    stdinAlert(input);
    return 0;
}
