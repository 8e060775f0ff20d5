// SPDX-License-Identifier: Apache-2.0
// Figures for the parts of a delivery run that a whole run hides, printed for bench/run:
//
//   bench-parts merge LINKS ROUNDS   the bookkeeping merge of a run over LINKS links
//   bench-parts seal PHONES ROUNDS   sealing one alert for PHONES phones, each with its own
//                                    key, against the bare primitives every seal needs
//
// Each prints "name value" lines, values the median of ROUNDS rounds:
//   merge: "merge_ms <milliseconds>"
//   seal:  "seal_us <microseconds per phone>" and "floor_us <microseconds per phone>",
//          the floor being the phone key's import, the ephemeral key, the agreement, the
//          derivation and the encryption done directly with OpenSSL, every lookup made
//          and the curve built beforehand.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "commands/bookkeeping.hpp"
#include "common/json.hpp"
#include "relay/seal.hpp"

using namespace nimbrel;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value so sorting leaves the caller's vector alone, and returns the upper
// middle for an even count: [4, 1, 3, 2] sorts to [1, 2, 3, 4] and index 2 gives 3. Needs at least
// one sample, which main's check on ROUNDS guarantees.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Fractional microseconds on the steady clock, so wall-clock adjustments during a round cannot
// skew a sample.
double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int usage() {
    std::fputs("usage: bench-parts merge|seal COUNT ROUNDS\n", stderr);
    return 2;
}

// --- merge ---

int benchMerge(size_t count, int rounds) {
    // The links as the run read them at its start, each with distinct text in every field and the
    // older send time 1'700'000'000.
    std::vector<nimbrel::link> loaded(count);
    for (size_t i = 0; i < count; ++i) {
        loaded[i].Name = "phone-" + std::to_string(i);
        loaded[i].Relay = "https://relay.example/relay";
        loaded[i].ID = "inbox-" + std::to_string(i) + "-Xq2vT9kLmB4wZp7rYc1sNd";
        loaded[i].Write = "w-" + std::to_string(i) + "-A8fK3nQ0xJ5uV2hT6eR9bW";
        loaded[i].Pub = "BPhoneKey" + std::to_string(i);
        loaded[i].LastSent = 1'700'000'000;
    }
    // The run's own copy, with a newer send and read time on every link, and one outcome per link
    // holding its index and the new send time.
    std::vector<nimbrel::link> mine = loaded;
    std::vector<outcome> outcomes;
    for (size_t i = 0; i < count; ++i) {
        mine[i].LastSent = 1'800'000'000;
        mine[i].LastRead = 1'799'999'000;
        outcomes.push_back({i, true, mine[i].LastSent});
    }
    // The file as other runs left it: the same links in another order.
    std::vector<nimbrel::link> file = loaded;
    // The fixed seed 7 gives the same order in every round and every invocation, so samples stay
    // comparable while the file's order still differs from the loaded one.
    std::shuffle(file.begin(), file.end(), std::mt19937(7));
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        // The merge writes into its last argument, so each round starts from a fresh copy made
        // before the clock starts.
        std::vector<nimbrel::link> current = file;
        const auto start = Clock::now();
        mergeBookkeeping(loaded, mine, outcomes, current, 1'800'000'000);
        ms.push_back(microsSince(start) / 1000);
        // Checked after timing: every link in the merged file must carry the new send time, so a
        // merge that skipped work cannot pass as a fast one.
        for (const auto& l : current)
            if (l.LastSent != 1'800'000'000) {
                std::fputs("bench-parts: the merge missed a link\n", stderr);
                return 1;
            }
    }
    std::printf("merge_ms %.3f\n", median(ms));
    return 0;
}

// --- seal ---

template <auto Free> struct Freer {
    // A stateless deleter that calls the OpenSSL free function given as the template argument, so
    // each alias below frees its object with the matching function.
    template <typename T> void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<&EVP_PKEY_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Freer<&EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Freer<&EVP_KDF_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Freer<&EVP_CIPHER_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<&EVP_CIPHER_CTX_free>>;

// Base64url with '=' padding: each three bytes make a 24-bit value cut into four 6-bit indices,
// and a short last group pads its missing characters. A 65-byte point is 21 full groups plus 2
// bytes, so 88 characters ending in one '='.
std::string b64url(const unsigned char* bytes, size_t n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < n) v |= bytes[i + 1] << 8;
        if (i + 2 < n) v |= bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < n ? alphabet[v & 63] : '=';
    }
    return out;
}

// What every seal must do for one phone, and nothing else.
bool floorSeal(const std::string& point, const std::string& plain, const std::string& aad,
               EVP_PKEY* curve, EVP_KDF* kdf, const EVP_CIPHER* cipher) {
    // Duplicating the parameters-only curve key gives a P-256 key with no point yet, so the
    // phone's encoded point can be set without naming the group again.
    Pkey phone(EVP_PKEY_dup(curve));
    if (!phone || EVP_PKEY_set1_encoded_public_key(
                      phone.get(), reinterpret_cast<const unsigned char*>(point.data()),
                      point.size()) != 1)
        return false;
    PkeyCtx generate(EVP_PKEY_CTX_new_from_pkey(nullptr, curve, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
        EVP_PKEY_keygen(generate.get(), &raw) != 1)
        return false;
    Pkey own(raw);
    // The ephemeral public key goes into the envelope.
    std::array<unsigned char, 65> ownPoint{};
    size_t pointLength = 0;
    if (!own || EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                ownPoint.data(), ownPoint.size(),
                                                &pointLength) != 1)
        return false;
    // ECDH between the ephemeral private key and the phone's public key; on P-256 the shared
    // secret is 32 bytes, the size passed in length.
    PkeyCtx agree(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    std::array<unsigned char, 32> shared{}, key{};
    size_t length = shared.size();
    if (!agree || EVP_PKEY_derive_init(agree.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(agree.get(), phone.get(), 0) != 1 ||
        EVP_PKEY_derive(agree.get(), shared.data(), &length) != 1)
        return false;
    KdfCtx derive(EVP_KDF_CTX_new(kdf));
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; the 0
    // length lets OpenSSL measure the string.
    char digest[] = "SHA256";
    std::array<unsigned char, 32> salt{};
    std::string info(alertKeyLabel);
    OSSL_PARAM kdfParams[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // HKDF over SHA-256 turns the shared secret, the 32-byte salt and alertKeyLabel as info into
    // the 32-byte AES-256 key.
    if (!derive || EVP_KDF_derive(derive.get(), key.data(), key.size(), kdfParams) != 1)
        return false;
    std::array<unsigned char, 12> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
    CipherCtx encrypt(EVP_CIPHER_CTX_new());
    std::string out(plain.size() + 16, '\0');
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0, tail = 0;
    // The associated data goes in first with a null output buffer, because GCM takes it before any
    // plaintext; the chain stops at the first step that fails and the result is then false.
    return encrypt &&
           EVP_EncryptInit_ex2(encrypt.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(encrypt.get(), nullptr, &written,
                             reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
           EVP_EncryptUpdate(encrypt.get(), dest, &written,
                             reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size())) == 1 &&
           EVP_EncryptFinal_ex(encrypt.get(), dest + written, &tail) == 1;
}

// Every phone gets its own P-256 key pair: points keeps the raw encoded point for floorSeal and
// the link carries the same point as base64url text for seal, so both paths work on the same keys.
int benchSeal(size_t count, int rounds) {
    std::vector<nimbrel::link> links(count);
    std::vector<std::string> points(count);
    for (size_t i = 0; i < count; ++i) {
        Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        std::array<unsigned char, 65> pub{};
        size_t n = 0;
        if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                    pub.data(), pub.size(), &n) != 1) {
            std::fputs("bench-parts: key generation failed\n", stderr);
            return 1;
        }
        points[i].assign(reinterpret_cast<const char*>(pub.data()), n);
        links[i].Name = "phone-" + std::to_string(i);
        links[i].ID = "inbox-" + std::to_string(i);
        links[i].Pub = b64url(pub.data(), n);
    }
    // One fixed alert; plain is its compact JSON, the bytes floorSeal encrypts for each phone.
    alert a;
    a.Sev = "sev2";
    a.Service = "db";
    a.Title = "Replication stopped";
    a.Detail = "replica 2 is 40 min behind";
    a.Source = "db1";
    a.Key = "db|Replication stopped";
    a.At = 1'800'000'000'000;
    const std::string plain = json::encode(a, json::Style::Compact);
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    // A parameters-only EC key built from the group name serves as the curve template that
    // floorSeal duplicates and generates from.
    char group[] = "prime256v1";
    OSSL_PARAM curveParams[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx curveCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* rawCurve = nullptr;
    // A failed init or fromdata leaves rawCurve null, which the check below reports together with
    // the lookup failures.
    if (curveCtx && EVP_PKEY_fromdata_init(curveCtx.get()) == 1)
        (void)EVP_PKEY_fromdata(curveCtx.get(), &rawCurve, EVP_PKEY_KEY_PARAMETERS, curveParams);
    Pkey curve(rawCurve);
    if (!kdf || !cipher || !curve) {
        std::fputs("bench-parts: OpenSSL lookups failed\n", stderr);
        return 1;
    }
    std::vector<double> sealed, floor;
    // Each round times seal over all links, then the floor over all points, and stores each as
    // microseconds per phone.
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (const auto& l : links)
            if (!seal(l, a)) {
                std::fputs("bench-parts: seal failed\n", stderr);
                return 1;
            }
        sealed.push_back(microsSince(start) / static_cast<double>(count));
        start = Clock::now();
        for (size_t i = 0; i < count; ++i)
            if (!floorSeal(points[i], plain, std::string(alertVersionLabel) + links[i].ID,
                           curve.get(), kdf.get(), cipher.get())) {
                std::fputs("bench-parts: the bare primitives failed\n", stderr);
                return 1;
            }
        floor.push_back(microsSince(start) / static_cast<double>(count));
    }
    std::printf("seal_us %.1f\nfloor_us %.1f\n", median(sealed), median(floor));
    return 0;
}

} // namespace

// Exactly three arguments; atol and atoi give 0 for text that is not a number, so such input falls
// to usage through the check below, as does an unknown mode.
int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string what = argv[1];
    const long count = std::atol(argv[2]);
    const int rounds = std::atoi(argv[3]);
    if (count < 1 || rounds < 1) return usage();
    if (what == "merge") return benchMerge(static_cast<size_t>(count), rounds);
    if (what == "seal") return benchSeal(static_cast<size_t>(count), rounds);
    return usage();
}
