// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the certificate authorities that a relay call trusts come from.

#include <string>
#include <string_view>

namespace nimbrel {

// Where the TLS library finds the certificate authorities it trusts: a file of PEM
// certificates, read whole before the first handshake, and a directory of certificates
// under hash names, where only the ones a handshake needs are read. "" for none.
struct trustStore {
    std::string File;
    std::string Dir;
};

// The trust store of a post. SSL_CERT_FILE (`fileVariable`) replaces only the default file
// and SSL_CERT_DIR (`dirVariable`) only the default directory; empty counts as unset. With
// neither set and a default directory of hash links, that directory stands alone: it holds
// the same authorities as the default file, and finding the relay's issuer in it by hash
// is far quicker than reading every authority from the file. A default directory without
// hash links (some systems ship only the file) would find nothing, so it is left out.
trustStore chooseTrustStore(std::string_view fileVariable, std::string_view dirVariable,
                            const trustStore& defaults, bool defaultDirHashed);

// The trust store of this process's posts, from the environment and the system's defaults.
// Where the system keeps its authorities in a store of its own, neither default exists.
trustStore systemTrustStore();

} // namespace nimbrel
