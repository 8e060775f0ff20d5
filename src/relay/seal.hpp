// SPDX-License-Identifier: Apache-2.0
#pragma once
// The alert record and its sealing into the envelope only the phone can open.
//
// Envelope: ephemeral P-256 point (65 bytes, uncompressed) || nonce (12) || ciphertext || tag
// (16). The AES-256-GCM key is HKDF-SHA-256 of the ECDH secret with the key label; the
// additional data is the version label followed by the link ID. docs/protocol.md has the
// details and a worked example for the phone side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json.hpp"
#include "state/config.hpp"

namespace nimbrel {

// One alert as the phone shows it. Its compact JSON is the sealed plaintext.
struct alert {
    std::string Sev;
    std::string Service;
    std::string Title;
    std::string Detail;
    std::string Source;
    std::string Topic;
    std::string Link;
    std::string Key;
    int64_t At = 0; // Unix milliseconds
};

constexpr auto jsonFields(const alert*) {
    using namespace json;
    return std::tuple{
        field("sev", &alert::Sev),
        field("service", &alert::Service, Optional),
        field("title", &alert::Title),
        field("detail", &alert::Detail, Optional),
        field("source", &alert::Source, Optional),
        field("topic", &alert::Topic, Optional),
        field("link", &alert::Link, Optional),
        field("key", &alert::Key, Optional),
        field("at", &alert::At),
    };
}

// Shared with the phone app: changing either one makes every phone refuse what we send.
inline constexpr std::string_view alertKeyLabel = "nimbrel-alert-key";
inline constexpr std::string_view alertVersionLabel = "nimbrel-alert-v01";

// The largest alert JSON we seal; the phone keeps alerts short on purpose.
inline constexpr size_t maxAlertBytes = 61440;

inline constexpr size_t sealPointBytes = 65;
inline constexpr size_t sealNonceBytes = 12;
inline constexpr size_t sealTagBytes = 16;
inline constexpr size_t sealOverheadBytes = sealPointBytes + sealNonceBytes + sealTagBytes;

// Base64 as the relay may hand it over: white space around it, either alphabet, padding
// optional; CR and LF inside are skipped. Bytes in a string.
Result<std::string> b64decode(std::string_view text);

// The alert sealed for the phone of `l`, with a fresh ephemeral key and nonce.
Result<std::string> seal(const link& l, const alert& a);

// For tests and the documented example only: the random parts of seal, handed in.
struct SealRandomness {
    std::array<unsigned char, 32> ephemeralKey{}; // P-256 private scalar, big-endian
    std::array<unsigned char, sealNonceBytes> nonce{};
};

// seal with the given ephemeral key and nonce instead of fresh ones. Reusing a nonce or
// key for real alerts breaks the encryption; never call this outside tests.
Result<std::string> sealWith(const link& l, const alert& a, const SealRandomness& r);

} // namespace nimbrel
