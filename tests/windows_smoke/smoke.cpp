// SPDX-License-Identifier: Apache-2.0
// Runs under Wine: an HTTPS request through libcurl and OpenSSL, trusted through one CA file
// and refused through another; a P-256 key agreement, HKDF-SHA-256 and AES-256-GCM through
// OpenSSL's EVP interface; the JSON library; std::expected and std::thread from the
// toolchain. Exit status 0 when all hold.
// Usage: windows-smoke URL CA-FILE OTHER-CA-FILE

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Count of failed checks, raised by check and read by main to pick the exit status and the final
// line.
int failures = 0;

// Prints one line per check, with "ok  " padded to the width of "FAIL", and records a failure
// without stopping, so every later check still runs and reports.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// libcurl write callback that appends each chunk to the std::string given through
// CURLOPT_WRITEDATA and returns size*count; returning less would make libcurl abort the transfer
// with a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Answer {
    CURLcode code;
    long status;
    std::string body;
};

// Uses a fresh easy handle per call, so the CA file of one request does not carry into the next,
// and the unique_ptr frees it on every return. If init fails, the answer keeps CURLE_FAILED_INIT
// and status 0.
Answer get(const char* url, const char* caFile) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    Answer answer{CURLE_FAILED_INIT, 0, {}};
    if (!curl) return answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
    // An empty string makes libcurl offer every encoding it was built with and decode the body,
    // which exercises zlib.
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    answer.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// ECDH of my private key with their public key. The first derive call, with a null buffer, only
// reports the needed size; the second fills the buffer and may report a smaller size, hence the
// resize. Any failure returns a short reason instead of bytes.
std::expected<std::vector<unsigned char>, std::string> agree(EVP_PKEY* mine, EVP_PKEY* theirs) {
    Context ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr), EVP_PKEY_CTX_free);
    size_t size = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1)
        return std::unexpected("derive setup");
    std::vector<unsigned char> secret(size);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1) return std::unexpected("derive");
    secret.resize(size);
    return secret;
}

// HKDF over the secret with SHA-256, no salt and the info "smoke", giving 32 bytes for AES-256. On
// failure it returns an empty vector, which main rejects through its size check.
std::vector<unsigned char> hkdf(const std::vector<unsigned char>& secret) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    // Mutable arrays because the OSSL_PARAM constructors take non-const pointers; a length of 0
    // for the digest name makes OpenSSL take the string's strlen.
    char digest[] = "SHA256";
    char info[] = "smoke";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<unsigned char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, std::strlen(info)),
        OSSL_PARAM_construct_end(),
    };
    std::vector<unsigned char> key(32);
    if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return {};
    return key;
}

bool sealAndOpen(const std::vector<unsigned char>& key) {
    // A 12-byte nonce, GCM's standard length; the nine bytes after the first three are zero.
    const unsigned char iv[12] = {1, 2, 3};
    const std::string plain = "{\"title\":\"smoke\"}";
    // GCM encrypts as a stream, so the ciphertext is as long as the plaintext and Final writes no
    // bytes at sealed.data()+n.
    std::vector<unsigned char> sealed(plain.size());
    unsigned char tag[16];
    int n = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (EVP_EncryptInit_ex2(enc.get(), EVP_aes_256_gcm(), key.data(), iv, nullptr) != 1 ||
        EVP_EncryptUpdate(enc.get(), sealed.data(), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(enc.get(), sealed.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        return false;
    std::vector<unsigned char> opened(sealed.size());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dec(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (EVP_DecryptInit_ex2(dec.get(), EVP_aes_256_gcm(), key.data(), iv, nullptr) != 1 ||
        EVP_DecryptUpdate(dec.get(), opened.data(), &n, sealed.data(),
                          static_cast<int>(sealed.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(dec.get(), opened.data() + n, &n) != 1)
        return false;
    return std::string(opened.begin(), opened.end()) == plain;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: windows-smoke URL CA-FILE OTHER-CA-FILE\n");
        return 2;
    }
    std::printf("%s\n%s\n", curl_version(), OpenSSL_version(OPENSSL_VERSION));
    check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");

    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string protocols;
    // Joins libcurl's null-terminated protocol list with single spaces, so any further protocol
    // compiled in fails the exact comparison below.
    for (const char* const* p = info->protocols; *p; ++p)
        protocols += std::string(protocols.empty() ? "" : " ") + *p;
    check(protocols == "http https", "protocols are http and https only: " + protocols);
    check((info->features & CURL_VERSION_SSL) && (info->features & CURL_VERSION_LIBZ) &&
              (info->features & CURL_VERSION_ASYNCHDNS),
          "TLS, zlib and the threaded resolver");

    // The same URL is fetched twice: through the server's CA, expecting status 200 and "s_server"
    // in the body, and through the other CA, expecting certificate verification to fail.
    const Answer trusted = get(argv[1], argv[2]);
    check(trusted.code == CURLE_OK && trusted.status == 200 &&
              trusted.body.find("s_server") != std::string::npos,
          "HTTPS through the server's CA: " + std::string(curl_easy_strerror(trusted.code)) +
              ", status " + std::to_string(trusted.status));
    const Answer refused = get(argv[1], argv[3]);
    check(refused.code == CURLE_PEER_FAILED_VERIFICATION,
          "refused through another CA: " + std::string(curl_easy_strerror(refused.code)));

    Key a(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    Key b(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    // Deriving in both directions shows that each side reaches one secret; for P-256 it is 32
    // bytes. If either keygen failed, both results carry "keygen" and the check fails.
    const auto ab = a && b ? agree(a.get(), b.get()) : std::unexpected(std::string("keygen"));
    const auto ba = a && b ? agree(b.get(), a.get()) : std::unexpected(std::string("keygen"));
    check(ab && ba && ab->size() == 32 && *ab == *ba, "P-256 key agreement gives one secret");
    // When agreement failed, the key is empty, so the size test fails and short-circuit && never
    // calls sealAndOpen.
    const auto key = ab ? hkdf(*ab) : std::vector<unsigned char>();
    check(key.size() == 32 && sealAndOpen(key), "HKDF-SHA-256 and AES-256-GCM round trip");

    const auto parsed = nlohmann::json::parse(R"({"sev":"sev1","n":[1,2]})");
    check(parsed["sev"] == "sev1" && parsed["n"].size() == 2, "JSON");

    int fromThread = 0;
    // The lambda captures by reference, and join finishes the write before the check reads it.
    std::thread([&] { fromThread = 42; }).join();
    check(fromThread == 42, "std::thread");

    // Balances curl_global_init, after every handle made by get has already been freed.
    curl_global_cleanup();
    std::printf("%s\n", failures == 0 ? "all passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
