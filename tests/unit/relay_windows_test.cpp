// SPDX-License-Identifier: Apache-2.0
// Relay calls on Windows: the verdicts of the system's certificate check as the TLS
// client's errors, the libcurl build's Windows sign-in, and which proxies are answered as
// the signed-in user.

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h> // before OpenSSL, which takes back the names the two share

#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

#include "platform/platform_windows.hpp"
#include "relay/post.hpp"
#include "relay/trust.hpp"

using namespace nimbrel;
using platform::ChainVerdict;

TEST(RelayWindows, TheChainEnginesFindingsAsVerdicts) {
    struct Case {
        DWORD trust;
        HRESULT policy;
        ChainVerdict verdict;
    } cases[] = {
        {0, S_OK, ChainVerdict::Trusted},
        // Revocation that could not be checked is no fault, whether or not the policy was
        // told so (Wine's is not).
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, S_OK,
         ChainVerdict::Trusted},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
         CRYPT_E_REVOCATION_OFFLINE, ChainVerdict::Trusted},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK, ChainVerdict::Trusted},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
         CERT_E_REVOCATION_FAILURE, ChainVerdict::Trusted},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_PARTIAL_CHAIN,
         CRYPT_E_REVOCATION_OFFLINE, ChainVerdict::UnknownIssuer},
        // A policy that passes a broken chain is not the last word.
        {CERT_TRUST_IS_PARTIAL_CHAIN, S_OK, ChainVerdict::UnknownIssuer},
        {CERT_TRUST_IS_EXPLICIT_DISTRUST, S_OK, ChainVerdict::Distrusted},
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED, ChainVerdict::Revoked},
        {CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED,
         ChainVerdict::Revoked},
        {CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_UNTRUSTED_ROOT, TRUST_E_EXPLICIT_DISTRUST,
         ChainVerdict::Distrusted},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, ChainVerdict::NotTimeValid},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE, ChainVerdict::WrongUsage},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, ChainVerdict::BadSignature},
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING, ChainVerdict::UnknownIssuer},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, ChainVerdict::UntrustedRoot},
        {0, CERT_E_UNTRUSTEDROOT, ChainVerdict::UntrustedRoot},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS, ChainVerdict::Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::windows::chainVerdict(c.trust, static_cast<DWORD>(c.policy)), c.verdict)
            << std::hex << c.trust << " " << c.policy;
}

TEST(RelayWindows, VerdictsReadAsTheTlsClientsOwnErrors) {
    struct Case {
        ChainVerdict verdict;
        const char* text;
    } cases[] = {
        {ChainVerdict::Trusted, "ok"},
        {ChainVerdict::UnknownIssuer, "unable to get local issuer certificate"},
        {ChainVerdict::UntrustedRoot, "self-signed certificate in certificate chain"},
        {ChainVerdict::NotTimeValid, "certificate has expired"},
        {ChainVerdict::Revoked, "certificate revoked"},
        {ChainVerdict::Distrusted, "certificate rejected"},
        {ChainVerdict::WrongUsage, "unsuitable certificate purpose"},
        {ChainVerdict::BadSignature, "certificate signature failure"},
        {ChainVerdict::Invalid, "certificate not trusted"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(X509_verify_cert_error_string(x509ErrorOf(c.verdict)), c.text);
}

// A chain Windows cannot build is refused, and nothing at all is no chain.
TEST(RelayWindows, WhatTheSystemCannotCheckIsRefused) {
    EXPECT_EQ(platform::verifyServerChain({}, std::chrono::seconds(1)), ChainVerdict::Invalid);
    EXPECT_EQ(platform::verifyServerChain({"not a certificate"}, std::chrono::seconds(1)),
              ChainVerdict::Invalid);
}

// A proxy that asks for Windows sign-in needs a libcurl that can answer it.
TEST(RelayWindows, LibcurlSignsInThroughSspi) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    for (const auto feature : {CURL_VERSION_SSPI, CURL_VERSION_NTLM, CURL_VERSION_SPNEGO,
                               CURL_VERSION_KERBEROS5})
        EXPECT_TRUE(info->features & feature) << std::hex << feature;
}

TEST(RelayWindows, WhichProxiesAreAnsweredAsTheSignedInUser) {
    struct Case {
        const char* proxy;
        bool signedIn;
    } cases[] = {
        {"http://proxy.corp:8080", true},
        {"proxy.corp:8080", true},
        {"https://proxy.corp", true},
        {"http://svc-monitor:secret@proxy.corp:8080", false}, // its own user, by URL
        {"svc:pw@proxy.corp:8080", false},
        {"", false}, // no proxy
    };
    for (const auto& c : cases)
        EXPECT_EQ(signsInToProxy(c.proxy), c.signedIn) << c.proxy;
}
