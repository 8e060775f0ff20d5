// SPDX-License-Identifier: Apache-2.0
// Where trusted authorities are kept on Windows: the system's own certificate store, and its
// chain engine's verdict on a server's chain.

#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <wincrypt.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace nimbrel::platform {

bool holdsCertificateHashLinks(const std::string&) {
    // Windows keeps its trusted roots in the system's certificate store, which the relay
    // exchange asks directly when no CA file or directory is named.
    return false;
}

namespace windows {

ChainVerdict chainVerdict(DWORD trustErrors, DWORD policyError) {
    // What a revocation check that could not be made leaves behind: no fault (see
    // verifyServerChain), whether or not the policy was told to overlook it.
    constexpr DWORD revocationUnknown =
        CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const bool policyPassed = policyError == ERROR_SUCCESS ||
                              policyError == static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE) ||
                              policyError == static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK) ||
                              policyError == static_cast<DWORD>(CERT_E_REVOCATION_FAILURE);
    // A policy that passes a chain with a fault in it is not the last word.
    if (policyPassed && (trustErrors & ~revocationUnknown) == 0) return ChainVerdict::Trusted;
    const auto either = [&](DWORD bits, HRESULT code) {
        return (trustErrors & bits) != 0 || policyError == static_cast<DWORD>(code);
    };
    if (either(CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED) || policyError == static_cast<DWORD>(CERT_E_REVOKED))
        return ChainVerdict::Revoked;
    if (either(CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST))
        return ChainVerdict::Distrusted;
    if (either(CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE))
        return ChainVerdict::BadSignature;
    if (either(CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED)) return ChainVerdict::NotTimeValid;
    if (either(CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE)) return ChainVerdict::WrongUsage;
    if (either(CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING)) return ChainVerdict::UnknownIssuer;
    if (either(CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT)) return ChainVerdict::UntrustedRoot;
    return ChainVerdict::Invalid;
}

} // namespace windows

namespace {

struct StoreCloser {
    void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct CertificateFreer {
    void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID (wininet.h): the host name is checked by the TLS
// client, which knows the name it connected to, whether a host name or an address.
constexpr DWORD ignoreServerName = 0x00001000;

// Whether a certificate of the chain stands in the Disallowed store (the user's and the
// machine's "Untrusted Certificates"). The chain engine of Windows 8 and later marks such a
// chain itself; asking the store directly gives older systems the same verdict.
bool holdsDistrusted(const CERT_CHAIN_CONTEXT& chain) {
    std::unique_ptr<void, StoreCloser> disallowed(::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
        L"Disallowed"));
    if (!disallowed || chain.cChain == 0) return false;
    const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
    for (DWORD i = 0; i < simple.cElement; ++i) {
        PCCERT_CONTEXT found = ::CertFindCertificateInStore(
            disallowed.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
            simple.rgpElement[i]->pCertContext, nullptr);
        if (found) {
            ::CertFreeCertificateContext(found);
            return true;
        }
    }
    return false;
}

} // namespace

ChainVerdict verifyServerChain(const std::vector<std::string>& certificates,
                               std::chrono::milliseconds patience) {
    if (certificates.empty()) return ChainVerdict::Invalid;
    // What the server sent is offered to the chain engine as it is, untrusted: a place to
    // find intermediates, beside the system's stores and what it may fetch.
    std::unique_ptr<void, StoreCloser> sent(::CertOpenStore(
        CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!sent) return ChainVerdict::Invalid;
    std::unique_ptr<const CERT_CONTEXT, CertificateFreer> server;
    for (size_t i = 0; i < certificates.size(); ++i) {
        PCCERT_CONTEXT added = nullptr;
        const auto& der = certificates[i];
        if (!::CertAddEncodedCertificateToStore(
                sent.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                CERT_STORE_ADD_ALWAYS, i == 0 ? &added : nullptr)) {
            if (i == 0) return ChainVerdict::Invalid;
            continue; // one that does not parse is simply not offered
        }
        if (i == 0) server.reset(added);
    }
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(
        std::clamp<long long>(patience.count(), 1, std::numeric_limits<DWORD>::max()));
    // Revocation as Windows' own TLS clients check it: every certificate but the root, with
    // the network waits of the whole check counted together.
    const DWORD flags =
        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, sent.get(), &para, flags,
                                   nullptr, &built))
        return ChainVerdict::Invalid;
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(built);
    DWORD trustErrors = chain->TrustStatus.dwErrorStatus;
    if (holdsDistrusted(*chain)) trustErrors |= CERT_TRUST_IS_EXPLICIT_DISTRUST;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA tls{};
    tls.cbStruct = sizeof tls;
    tls.dwAuthType = AUTHTYPE_SERVER;
    tls.fdwChecks = ignoreServerName;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // A revocation list or responder that cannot be reached does not fail the check, as it
    // does not for the system's browsers: alerts must get through a network that blocks
    // them. A certificate that is known to be revoked always fails.
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &tls;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
        return ChainVerdict::Invalid;
    return windows::chainVerdict(trustErrors, status.dwError);
}

} // namespace nimbrel::platform
