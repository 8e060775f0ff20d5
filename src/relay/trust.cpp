// SPDX-License-Identifier: Apache-2.0
// Where the certificate authorities that a relay call trusts come from.

#include "relay/trust.hpp"

#include <openssl/x509.h>

#include "platform/platform.hpp"

namespace nimbrel {
namespace {

std::string environmentValue(const char* name) {
    return platform::environment(name).value_or("");
}

// Whether OpenSSL's default directory holds hash links; asked once per process.
bool defaultDirHashed() {
    static const bool hashed = platform::holdsCertificateHashLinks(X509_get_default_cert_dir());
    return hashed;
}

} // namespace

trustStore chooseTrustStore(std::string_view fileVariable, std::string_view dirVariable,
                            const trustStore& defaults, bool defaultDirHashed) {
    trustStore chosen;
    if (!fileVariable.empty())
        chosen.File = fileVariable;
    else if (!defaultDirHashed || !dirVariable.empty())
        chosen.File = defaults.File;
    if (!dirVariable.empty())
        chosen.Dir = dirVariable;
    else if (defaultDirHashed)
        chosen.Dir = defaults.Dir;
    return chosen;
}

trustStore systemTrustStore() {
    const std::string file = environmentValue("SSL_CERT_FILE");
    const std::string dir = environmentValue("SSL_CERT_DIR");
    // A system that keeps its authorities in a store of its own has no default file or
    // directory: OpenSSL's built-in paths would name places that do not exist there.
    if (platform::systemCertificateStore) return chooseTrustStore(file, dir, {}, false);
    // The directory is looked at only when its answer can matter.
    const bool hashed = dir.empty() && defaultDirHashed();
    return chooseTrustStore(file, dir, {X509_get_default_cert_file(), X509_get_default_cert_dir()},
                            hashed);
}

} // namespace nimbrel
