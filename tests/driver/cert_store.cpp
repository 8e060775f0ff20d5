// SPDX-License-Identifier: Apache-2.0
// Puts certificates into the current user's Windows certificate stores and takes them out
// again, as an administrator does with certmgr.msc, for the end-to-end tests of the trust
// that Windows itself decides. Windows only.
//
//   cert-store add STORE FILE.pem       adds every certificate of the file to STORE
//   cert-store remove STORE FILE.pem    removes them again
//   cert-store add-crl STORE FILE.pem   adds a revocation list (PEM "X509 CRL")
//
// STORE is a system store's name: Root, CA (intermediate authorities), Disallowed. Exits 1
// when something could not be done, 2 on misuse.

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The DER of each PEM block of `kind` ("CERTIFICATE", "X509 CRL") in `pem`.
std::vector<std::vector<BYTE>> blocks(const std::string& pem, const std::string& kind) {
    std::vector<std::vector<BYTE>> out;
    const std::string begin = "-----BEGIN " + kind + "-----";
    const std::string end = "-----END " + kind + "-----";
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
        const size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = pem.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                   CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            out.push_back(std::move(der));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cert-store add|remove|add-crl STORE FILE.pem\n");
        return 2;
    }
    const std::string action = argv[1];
    std::ifstream in(argv[3], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), {}};
    const std::string name = argv[2];
    const std::wstring store(name.begin(), name.end());
    HCERTSTORE opened = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
    if (!opened) {
        std::fprintf(stderr, "cannot open store %s: %lu\n", argv[2], ::GetLastError());
        return 1;
    }
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    int failures = 0;
    if (action == "add-crl") {
        for (const auto& der : blocks(pem, "X509 CRL"))
            failures += !::CertAddEncodedCRLToStore(opened, encoding, der.data(),
                                                    static_cast<DWORD>(der.size()),
                                                    CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    } else {
        for (const auto& der : blocks(pem, "CERTIFICATE")) {
            if (action == "add") {
                failures += !::CertAddEncodedCertificateToStore(opened, encoding, der.data(),
                                                                static_cast<DWORD>(der.size()),
                                                                CERT_STORE_ADD_REPLACE_EXISTING,
                                                                nullptr);
                continue;
            }
            PCCERT_CONTEXT wanted =
                ::CertCreateCertificateContext(encoding, der.data(), static_cast<DWORD>(der.size()));
            PCCERT_CONTEXT found =
                wanted ? ::CertFindCertificateInStore(opened, encoding, 0, CERT_FIND_EXISTING,
                                                      wanted, nullptr)
                       : nullptr;
            if (found) failures += !::CertDeleteCertificateFromStore(found);
            if (wanted) ::CertFreeCertificateContext(wanted);
        }
    }
    ::CertCloseStore(opened, 0);
    return failures ? 1 : 0;
}
