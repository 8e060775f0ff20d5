// SPDX-License-Identifier: Apache-2.0
#include "relay/seal.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "common/text.hpp"

namespace nimbrel {

// --- base64 ---

namespace {

int b64value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::unexpected<Error> b64error(size_t at, std::string_view why) {
    return failure("invalid base64 at byte " + std::to_string(at) + ": " + std::string(why));
}

} // namespace

Result<std::string> b64decode(std::string_view text) {
    std::string s(trimSpace(text));
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    // The length counts every byte, line breaks included: padding is only made up for text
    // that came without it.
    while (s.size() % 4 != 0)
        s += '=';

    std::string out;
    out.reserve(s.size() / 4 * 3);
    size_t at = 0;
    const auto skipBreaks = [&] {
        while (at < s.size() && (s[at] == '\r' || s[at] == '\n'))
            ++at;
    };
    for (;;) {
        uint32_t bits = 0;
        int have = 0;
        bool padded = false;
        while (have < 4) {
            skipBreaks();
            if (at == s.size()) {
                if (have == 0) return out;
                return b64error(at, "padding missing");
            }
            const auto c = static_cast<unsigned char>(s[at]);
            if (const int v = b64value(c); v >= 0) {
                bits = bits << 6 | static_cast<uint32_t>(v);
                ++have;
                ++at;
                continue;
            }
            if (c != '=') return b64error(at, "not a base64 character");
            if (have < 2) return b64error(at, "padding in the wrong place");
            ++at;
            if (have == 2) { // a second "=" must follow
                skipBreaks();
                if (at == s.size()) return b64error(at, "padding missing");
                if (s[at] != '=') return b64error(at, "padding in the wrong place");
                ++at;
            }
            skipBreaks();
            if (at < s.size()) return b64error(at, "text after the padding");
            padded = true;
            break;
        }
        // Unused low bits of the last character are dropped, not checked.
        bits <<= 6 * (4 - have);
        out += static_cast<char>(bits >> 16 & 0xFF);
        if (have >= 3) out += static_cast<char>(bits >> 8 & 0xFF);
        if (have == 4) out += static_cast<char>(bits & 0xFF);
        if (padded) return out;
    }
}

// --- sealing ---

namespace {

template <auto Free> struct Freer {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<&EVP_PKEY_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Freer<&EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<&EVP_KDF_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Freer<&EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<&EVP_CIPHER_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<&OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Freer<&OSSL_PARAM_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<&BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Freer<&BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Freer<&EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<&EC_POINT_free>>;

constexpr size_t secretBytes = 32;

// Key material that is wiped when it goes out of scope, on every path.
struct Secret {
    std::array<unsigned char, secretBytes> bytes{};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// `what`, with the reason OpenSSL queued, if any. The queue is left empty so a later
// failure does not report this one's reason.
Error sslError(std::string_view what) {
    std::string text(what);
    if (const unsigned long code = ERR_peek_last_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += printable(reason);
    }
    ERR_clear_error();
    return fail(std::move(text));
}

// The P-256 curve as a key without a point, made once per process. Both the phone's key
// and the ephemeral key start from a copy of it: building the curve from its name for every
// key took as long as the rest of their making. It is only read, so any thread may use it.
EVP_PKEY* curveParameters() {
    static const PkeyPtr curve = [] {
        char group[] = "prime256v1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_end(),
        };
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* raw = nullptr;
        if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
            (void)EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params);
        return PkeyPtr(raw);
    }();
    return curve.get();
}

// The phone's key: only the uncompressed form. OpenSSL would also take compressed, hybrid
// and infinity encodings, which the phone never sends, so those are refused here.
Result<PkeyPtr> parsePhoneKey(std::string_view point) {
    if (point.size() != sealPointBytes)
        return failure("want 65 bytes, got " + std::to_string(point.size()));
    if (point[0] != 4)
        return failure("the first byte is " + std::to_string(static_cast<unsigned char>(point[0])) +
                       ", not 4");

    EVP_PKEY* curve = curveParameters();
    PkeyPtr key(curve ? EVP_PKEY_dup(curve) : nullptr);
    if (!key) return failure(sslError("EC key import failed"));
    // Setting the point refuses one whose coordinates lie beyond the field or off the curve.
    if (EVP_PKEY_set1_encoded_public_key(key.get(),
                                         reinterpret_cast<const unsigned char*>(point.data()),
                                         point.size()) != 1) {
        ERR_clear_error();
        return failure("the point is not on the curve");
    }
    return key;
}

// The ephemeral key pair from a given scalar. OpenSSL 3.0 does not work out the public
// point on import, so it is computed here and handed in with the scalar.
Result<PkeyPtr> keyFromScalar(const std::array<unsigned char, 32>& scalar) {
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtxPtr bnCtx(BN_CTX_new());
    BignumPtr priv(BN_secure_new());
    if (!group || !bnCtx || !priv) return failure(sslError("ephemeral key set-up failed"));
    if (!BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), priv.get()))
        return failure(sslError("ephemeral key set-up failed"));
    if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return failure("the ephemeral key is out of range");

    PointPtr point(EC_POINT_new(group.get()));
    std::array<unsigned char, sealPointBytes> pub{};
    if (!point ||
        EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                           pub.size(), bnCtx.get()) != pub.size())
        return failure(sslError("reading the ephemeral public key failed"));

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                         pub.size()) != 1)
        return failure(sslError("ephemeral key set-up failed"));
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return failure(sslError("ephemeral key import failed"));
    return PkeyPtr(raw);
}

Result<PkeyPtr> freshKey() {
    EVP_PKEY* curve = curveParameters();
    PkeyCtxPtr ctx(curve ? EVP_PKEY_CTX_new_from_pkey(nullptr, curve, nullptr) : nullptr);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return failure(sslError("ephemeral key generation failed"));
    return PkeyPtr(raw);
}

Status ecdh(EVP_PKEY* own, EVP_PKEY* peer, Secret& out) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t length = 0;
    // The phone's key was checked when parsePhoneKey imported it, so it is not checked a
    // second time here (that check costs a whole scalar multiplication).
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != out.bytes.size())
        return failure(sslError("key agreement failed"));
    if (EVP_PKEY_derive(ctx.get(), out.bytes.data(), &length) != 1 || length != out.bytes.size())
        return failure(sslError("key agreement failed"));
    return {};
}

// OpenSSL's implementations of HKDF and AES-256-GCM, looked up once per process rather than
// once per phone. OpenSSL allows their shared use from any thread.
EVP_KDF* hkdfMethod() {
    static const KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    return kdf.get();
}

const EVP_CIPHER* gcmMethod() {
    static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return cipher.get();
}

Status hkdf(const Secret& ikm, Secret& out) {
    EVP_KDF* kdf = hkdfMethod();
    KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
    if (!ctx) return failure(sslError("key derivation failed"));
    char digest[] = "SHA256";
    // A real 32-byte buffer: HKDF quietly fails on a salt with a null pointer.
    std::array<unsigned char, 32> salt{};
    std::string info(alertKeyLabel);
    // The parameters are only read; the cast is for OSSL_PARAM's one pointer type.
    auto* input = const_cast<unsigned char*>(ikm.bytes.data());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input, ikm.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1)
        return failure(sslError("key derivation failed"));
    return {};
}

// Appends ciphertext and tag to `out`.
Status encrypt(const Secret& key, const std::array<unsigned char, sealNonceBytes>& nonce,
               std::string_view aad, std::string_view plain, std::string& out) {
    const EVP_CIPHER* cipher = gcmMethod();
    if (!cipher) return failure(sslError("cipher set-up failed"));
    if (EVP_CIPHER_get_iv_length(cipher) != static_cast<int>(nonce.size()))
        return failure("the cipher wants a nonce of " +
                       std::to_string(EVP_CIPHER_get_iv_length(cipher)) + " bytes");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher, key.bytes.data(), nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1)
        return failure(sslError("cipher set-up failed"));

    const size_t start = out.size();
    out.resize(start + plain.size() + sealTagBytes);
    auto* dest = reinterpret_cast<unsigned char*>(out.data() + start);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dest, &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dest + written, &length) != 1 ||
        static_cast<size_t>(written + length) != plain.size())
        return failure(sslError("encryption failed"));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dest + plain.size(),
                                          sealTagBytes),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1)
        return failure(sslError("encryption failed"));
    return {};
}

// One path for both seal and sealWith; `given` is null when the random parts are drawn here.
Result<std::string> sealAlert(const link& l, const alert& a, const SealRandomness* given) {
    const std::string plain = json::encode(a, json::Style::Compact);
    if (plain.size() > maxAlertBytes)
        return failure("too large (" + std::to_string(plain.size()) +
                       " bytes): send a summary and a link, not the log");

    auto point = b64decode(l.Pub);
    if (!point) return failure(wrap("the stored key is not readable: ", point.error()));
    auto phone = parsePhoneKey(*point);
    if (!phone) return failure(wrap("the stored key is not a P-256 point: ", phone.error()));

    ERR_clear_error();
    auto own = given ? keyFromScalar(given->ephemeralKey) : freshKey();
    if (!own) return failure(own.error());
    std::array<unsigned char, sealNonceBytes> nonce{};
    if (given) {
        nonce = given->nonce;
    } else if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        return failure(sslError("the random source failed"));
    }

    std::string envelope(sealPointBytes, '\0');
    size_t pubLength = 0;
    if (EVP_PKEY_get_octet_string_param(own->get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(envelope.data()),
                                        envelope.size(), &pubLength) != 1 ||
        pubLength != sealPointBytes || envelope[0] != 4)
        return failure(sslError("reading the ephemeral public key failed"));
    envelope.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

    Secret shared;
    if (auto ok = ecdh(own->get(), phone->get(), shared); !ok) return failure(ok.error());
    Secret key;
    if (auto ok = hkdf(shared, key); !ok) return failure(ok.error());

    std::string aad(alertVersionLabel);
    aad += l.ID;
    if (auto ok = encrypt(key, nonce, aad, plain, envelope); !ok) return failure(ok.error());
    return envelope;
}

} // namespace

Result<std::string> seal(const link& l, const alert& a) {
    return sealAlert(l, a, nullptr);
}

Result<std::string> sealWith(const link& l, const alert& a, const SealRandomness& r) {
    return sealAlert(l, a, &r);
}

} // namespace nimbrel
