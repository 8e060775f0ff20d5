// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include "common/json.hpp"
#include "relay/seal.hpp"

using namespace nimbrel;

namespace {

// --- the phone's side, written against OpenSSL directly so that it shares nothing with seal ---

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string b64url(std::string_view bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[v >> s & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += "=";
    }
    return out;
}

Pkey importKey(std::string_view point, std::string_view scalar = {}) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(nullptr, BN_clear_free);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    if (!scalar.empty()) {
        priv.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()),
                             static_cast<int>(scalar.size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                          params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

// Opens an envelope as the phone does; nullopt when anything fails, authentication included.
std::optional<std::string> openEnvelope(EVP_PKEY* phone, std::string_view envelope,
                                        std::string_view id) {
    if (envelope.size() < 93) return std::nullopt;
    Pkey eph = importKey(envelope.substr(0, 65));
    if (!eph) return std::nullopt;

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, phone, nullptr), EVP_PKEY_CTX_free);
    unsigned char secret[32];
    size_t secretLength = sizeof secret;
    if (EVP_PKEY_derive_init(dctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(dctx.get(), eph.get()) != 1 ||
        EVP_PKEY_derive(dctx.get(), secret, &secretLength) != 1 || secretLength != 32)
        return std::nullopt;

    unsigned char key[32];
    unsigned char salt[32] = {};
    char digest[] = "SHA256";
    std::string info = "nimbrel-alert-key";
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf.get()),
                                                                   EVP_KDF_CTX_free);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof secret),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(kctx.get(), key, sizeof key, params) != 1) return std::nullopt;

    const std::string nonce(envelope.substr(65, 12));
    const std::string body(envelope.substr(77, envelope.size() - 93));
    std::string tag(envelope.substr(envelope.size() - 16));
    const std::string aad = "nimbrel-alert-v01" + std::string(id);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cctx(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    std::string plain(body.size(), '\0');
    int length = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptInit_ex2(cctx.get(), EVP_aes_256_gcm(), key,
                            reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) != 1 ||
        EVP_DecryptUpdate(cctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(cctx.get(), out, &length,
                          reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(cctx.get(), out + length, &tail) != 1)
        return std::nullopt;
    return plain;
}

// A fixed phone key whose base64 uses both "-" and "_", so that alphabet handling shows.
const std::string phoneScalar =
    unhex("925b2333edf4382fc2e41e626bfca772f4f6bc08c0cfba8910d43cd7835b3d3d");
const std::string phonePoint =
    unhex("041e45fc51a470ebd724d3c34751162bf1af426393ebe19c04e579f0cfbbdf185cebd74e79530f9b32ad4c"
          "37f1350811ffa263782829c38a5eec5992366704d3c4");
const std::string phoneB64 =
    "BB5F_FGkcOvXJNPDR1EWK_GvQmOT6-GcBOV58M-73xhc69dOeVMPmzKtTDfxNQgR_6JjeCgpw4pe7FmSNmcE08Q=";

Pkey phoneKey() {
    return importKey(phonePoint, phoneScalar);
}

nimbrel::link phoneLink(std::string pub = phoneB64) {
    nimbrel::link l;
    l.ID = "link-one";
    l.Pub = std::move(pub);
    return l;
}

alert makeAlert(std::string sev, std::string title, int64_t at) {
    alert a;
    a.Sev = std::move(sev);
    a.Title = std::move(title);
    a.At = at;
    return a;
}

// An alert whose JSON is exactly `size` bytes, padded out in the title.
alert alertOfSize(size_t size) {
    alert a = makeAlert("sev2", "", 1767225600123);
    const size_t base = json::encode(a, json::Style::Compact).size();
    a.Title.assign(size - base, 'a');
    return a;
}

std::string replaceAll(std::string s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

std::string sealError(const nimbrel::link& l, const alert& a) {
    auto sealed = seal(l, a);
    return sealed ? "sealed" : sealed.error().text;
}

} // namespace

TEST(AlertJson, WritesMembersInOrderAndLeavesOutEmptyOptionalOnes) {
    alert minimal = makeAlert("sev3", "backup done", 1767225600000);
    EXPECT_EQ(json::encode(minimal, json::Style::Compact),
              R"({"sev":"sev3","title":"backup done","at":1767225600000})");

    alert full = makeAlert("sev1", "lag > 30s & <rising>", -1);
    full.Service = "db";
    full.Detail = "d";
    full.Source = "db-2";
    full.Topic = "ops";
    full.Link = "https://x.example/a?b=1&c=2";
    full.Key = "db-lag";
    EXPECT_EQ(json::encode(full, json::Style::Compact),
              R"({"sev":"sev1","service":"db","title":"lag \u003e 30s \u0026 \u003crising\u003e",)"
              R"("detail":"d","source":"db-2","topic":"ops",)"
              R"("link":"https://x.example/a?b=1\u0026c=2","key":"db-lag","at":-1})");

    // Required members stay even when empty or zero.
    EXPECT_EQ(json::encode(alert{}, json::Style::Compact), R"({"sev":"","title":"","at":0})");
}

TEST(SealEnvelope, LayoutOpensWithThePhoneKeyAndIsBoundToTheLinkID) {
    const Pkey phone = phoneKey();
    ASSERT_TRUE(phone);
    const alert a = alertOfSize(300);
    const std::string plain = json::encode(a, json::Style::Compact);
    ASSERT_EQ(plain.size(), 300u);

    auto sealed = seal(phoneLink(), a);
    ASSERT_TRUE(sealed) << sealed.error().text;
    const std::string& env = *sealed;
    ASSERT_EQ(env.size(), 393u);
    EXPECT_EQ(env[0], 4);
    EXPECT_TRUE(importKey(env.substr(0, 65))) << "bytes 0..64 are not a P-256 point";
    EXPECT_EQ(env.substr(77, 300).find("\"title\""), std::string::npos) << "not encrypted";

    EXPECT_EQ(openEnvelope(phone.get(), env, "link-one"), plain);
    EXPECT_EQ(openEnvelope(phone.get(), env, "link-two"), std::nullopt);
    EXPECT_EQ(openEnvelope(phone.get(), env, ""), std::nullopt);
    std::string flipped = env;
    flipped[200] ^= 1;
    EXPECT_EQ(openEnvelope(phone.get(), flipped, "link-one"), std::nullopt);
}

TEST(SealEnvelope, GivenRandomnessLandsWhereTheLayoutSays) {
    const Pkey phone = phoneKey();
    SealRandomness r;
    for (size_t i = 0; i < r.ephemeralKey.size(); ++i)
        r.ephemeralKey[i] = static_cast<unsigned char>(i + 1);
    for (size_t i = 0; i < r.nonce.size(); ++i)
        r.nonce[i] = static_cast<unsigned char>(0xA0 + i);
    const alert a = alertOfSize(120);
    auto sealed = sealWith(phoneLink(), a, r);
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_EQ(sealed->substr(65, 12), std::string(r.nonce.begin(), r.nonce.end()));
    EXPECT_EQ(openEnvelope(phone.get(), *sealed, "link-one"),
              json::encode(a, json::Style::Compact));
    auto again = sealWith(phoneLink(), a, r);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *sealed);

    SealRandomness outside = r;
    outside.ephemeralKey.fill(0); // zero and anything from the group order up are not keys
    EXPECT_EQ(sealWith(phoneLink(), a, outside).error().text, "the ephemeral key is out of range");
    outside.ephemeralKey.fill(0xFF);
    EXPECT_EQ(sealWith(phoneLink(), a, outside).error().text, "the ephemeral key is out of range");
}

TEST(SealEnvelope, TwoSealsOfOneAlertShareOnlyTheLength) {
    const alert a = alertOfSize(200);
    auto first = seal(phoneLink(), a);
    auto second = seal(phoneLink(), a);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), second->size());
    EXPECT_NE(first->substr(0, 65), second->substr(0, 65));
    EXPECT_NE(first->substr(65, 12), second->substr(65, 12));
    EXPECT_NE(first->substr(77, 200), second->substr(77, 200));
}

TEST(SealLimit, SealsUpTo61440BytesOfJsonAndRefusesOneMore) {
    const Pkey phone = phoneKey();
    const alert largest = alertOfSize(61440);
    auto sealed = seal(phoneLink(), largest);
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_EQ(sealed->size(), 61533u);
    EXPECT_EQ(openEnvelope(phone.get(), *sealed, "link-one"),
              json::encode(largest, json::Style::Compact));

    EXPECT_EQ(sealError(phoneLink(), alertOfSize(61441)),
              "too large (61441 bytes): send a summary and a link, not the log");
    // The size is checked before the stored key is even read.
    EXPECT_EQ(sealError(phoneLink("not*a*key"), alertOfSize(61441)),
              "too large (61441 bytes): send a summary and a link, not the log");
    EXPECT_EQ(sealError(phoneLink(""), alertOfSize(70000)),
              "too large (70000 bytes): send a summary and a link, not the log");
}

TEST(SealLimit, CountsEscapedBytesNotCharacters) {
    alert a = makeAlert("sev2", "", 1767225600123);
    const size_t base = json::encode(a, json::Style::Compact).size();
    const size_t count = (61440 - base) / 6 + 1; // one "<" more than fits once escaped

    a.Title.assign(count, 'a');
    EXPECT_EQ(sealError(phoneLink(), a), "sealed");
    a.Title.assign(count, '<');
    EXPECT_EQ(sealError(phoneLink(), a), "too large (" + std::to_string(base + 6 * count) +
                                             " bytes): send a summary and a link, not the log");
    a.Title.assign(count - 1, '<');
    EXPECT_EQ(sealError(phoneLink(), a), "sealed");
}

TEST(SealStoredKey, AcceptsTheFormsTheRelayMaySendAndRefusesOtherPoints) {
    const Pkey phone = phoneKey();
    const std::string unpadded = phoneB64.substr(0, 87);
    const std::string standard = replaceAll(replaceAll(phoneB64, '-', '+'), '_', '/');
    std::string mixed = phoneB64;
    mixed[mixed.find('_')] = '/';
    std::string hybrid = phonePoint;
    hybrid[0] = 6; // the point's y is even
    std::string offCurve = phonePoint;
    offCurve[64] ^= 1;
    std::string compressed = phonePoint.substr(0, 33);
    compressed[0] = 2;

    const std::string notReadable = "the stored key is not readable: ";
    const std::string notPoint = "the stored key is not a P-256 point: ";
    struct Case {
        const char* name;
        std::string pub;
        std::string error; // empty: seals, and the phone opens it
    };
    const std::vector<Case> cases = {
        {"canonical", phoneB64, ""},
        {"white space around", " \t\xC2\xA0" + phoneB64 + "\r\n\xE3\x80\x80", ""},
        {"standard alphabet", standard, ""},
        {"missing padding", unpadded, ""},
        {"standard alphabet, missing padding", standard.substr(0, 87), ""},
        {"mixed alphabets", mixed, ""},
        {"CR LF inside, length a multiple of 4",
         phoneB64.substr(0, 44) + "\r\n" + phoneB64.substr(44, 20) + "\r\n" + phoneB64.substr(64),
         ""},
        {"line breaks count towards the padding",
         unpadded.substr(0, 40) + "\n\n\n\n" + unpadded.substr(40), ""},
        {"one line break in padded text", phoneB64.substr(0, 44) + "\n" + phoneB64.substr(44),
         notReadable + "invalid base64 at byte 89: text after the padding"},
        {"remainder 1", phoneB64.substr(0, 5),
         notReadable + "invalid base64 at byte 5: padding in "
                       "the wrong place"},
        {"space inside", phoneB64.substr(0, 40) + " " + phoneB64.substr(40),
         notReadable + "invalid base64 at byte 40: not a base64 character"},
        {"compressed point", b64url(compressed), notPoint + "want 65 bytes, got 33"},
        {"hybrid point", b64url(hybrid), notPoint + "the first byte is 6, not 4"},
        {"off the curve", b64url(offCurve), notPoint + "the point is not on the curve"},
        {"all zero coordinates", b64url(std::string(1, '\x04') + std::string(64, '\0')),
         notPoint + "the point is not on the curve"},
        // Checked on import alone, since the key agreement trusts the imported key.
        {"coordinates beyond the field", b64url(std::string(1, '\x04') + std::string(64, '\xFF')),
         notPoint + "the point is not on the curve"},
        {"x of the phone's point with y of another",
         b64url(phonePoint.substr(0, 33) + std::string(32, '\x01')),
         notPoint + "the point is not on the curve"},
        {"empty", "", notPoint + "want 65 bytes, got 0"},
        {"white space only", " \r\n ", notPoint + "want 65 bytes, got 0"},
        {"point at infinity", b64url(std::string(1, '\0')), notPoint + "want 65 bytes, got 1"},
    };
    const alert a = makeAlert("sev3", "key forms", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = seal(phoneLink(c.pub), a);
        if (c.error.empty()) {
            ASSERT_TRUE(sealed) << sealed.error().text;
            EXPECT_EQ(openEnvelope(phone.get(), *sealed, "link-one"),
                      json::encode(a, json::Style::Compact));
        } else {
            ASSERT_FALSE(sealed);
            EXPECT_EQ(sealed.error().text, c.error);
            ASSERT_TRUE(sealed.error().cause);
        }
    }
}

TEST(B64Decode, DecodesLenientlyAndRefusesBrokenText) {
    struct Case {
        std::string in;
        std::optional<std::string> out; // nullopt: an error
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\r\n\xE2\x80\x83", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmE", "fooba"},
        {"Zh", "f"}, // low bits of the last character are not checked
        {"-_8", "\xFB\xFF"},
        {"+/8=", "\xFB\xFF"},
        {"+_8", "\xFB\xFF"},
        {"Zm9v\r\n\r\nYmFy", "foobar"},
        {"Zm9v\nYmFy\n\n\nZg==", "foobarf"},
        {"Zm9vYg=\n\n\n\n=", "foob"},
        {"Z", std::nullopt},
        {"Zm9vY", std::nullopt},
        {"Zm9v\nYmFy", std::nullopt}, // 9 bytes: padded to 12, so "===" follows a full group
        {"Zm9v\r\nYg", std::nullopt}, // 8 bytes, nothing added, the last group stays short
        {"Zm=v", std::nullopt},
        {"=Zm9", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9\x80", std::nullopt},
        {"Zm9v====", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto got = b64decode(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, *c.out);
        } else {
            EXPECT_FALSE(got);
        }
    }
    // Offsets are in the trimmed text; the offending byte itself is never echoed.
    EXPECT_EQ(b64decode("  Zm\x1B[9v").error().text,
              "invalid base64 at byte 2: not a base64 character");
}

// The worked example in docs/protocol.md must be exactly what sealWith makes of it.
TEST(SealVector, DocumentedExampleComesOutOfSealWith) {
    const std::filesystem::path doc = NIMBREL_PROTOCOL_DOC;
    std::ifstream in(doc);
    ASSERT_TRUE(in) << "cannot read " << doc;
    std::map<std::string, std::string> v;
    std::string line, last;
    bool inVector = false, inBlock = false, done = false;
    while (!done && std::getline(in, line)) {
        if (line.starts_with("## ")) inVector = line == "## Test vector";
        if (!inVector) continue;
        if (line.starts_with("```")) {
            done = inBlock;
            inBlock = true;
            continue;
        }
        if (!inBlock || line.empty()) continue;
        if (line[0] == ' ') {
            v[last] += line.substr(line.find_first_not_of(' '));
        } else {
            const size_t gap = line.find(' ');
            last = line.substr(0, gap);
            v[last] = line.substr(line.find_first_not_of(' ', gap));
        }
    }
    for (const char* name : {"phone_private", "phone_public", "stored_key", "ephemeral_private",
                             "nonce", "link_id", "plaintext", "envelope"})
        ASSERT_TRUE(v.contains(name)) << name << " missing from the vector in " << doc;

    alert a = makeAlert("sev1", "replica lag > 30s on db-2", 1767225600123);
    a.Service = "postgres";
    a.Detail = "lag 42s & rising";
    a.Source = "db-2";
    a.Key = "db-2-lag";
    EXPECT_EQ(json::encode(a, json::Style::Compact), v["plaintext"]);
    auto stored = b64decode(v["stored_key"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(hex(*stored), v["phone_public"]);

    SealRandomness r;
    const std::string eph = unhex(v["ephemeral_private"]), nonce = unhex(v["nonce"]);
    ASSERT_EQ(eph.size(), r.ephemeralKey.size());
    ASSERT_EQ(nonce.size(), r.nonce.size());
    std::copy(eph.begin(), eph.end(), r.ephemeralKey.begin());
    std::copy(nonce.begin(), nonce.end(), r.nonce.begin());
    nimbrel::link l;
    l.ID = v["link_id"];
    l.Pub = v["stored_key"];
    auto sealed = sealWith(l, a, r);
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_EQ(hex(*sealed), v["envelope"]);

    const Pkey phone = importKey(unhex(v["phone_public"]), unhex(v["phone_private"]));
    ASSERT_TRUE(phone) << "the documented phone key pair does not match";
    EXPECT_EQ(openEnvelope(phone.get(), *sealed, v["link_id"]), v["plaintext"]);
}
