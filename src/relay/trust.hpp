// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the certificate authorities that a relay call trusts come from.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

// OpenSSL's store of trusted certificates, kept opaque here.
struct x509_store_st;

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

// The largest file of certificates that is read; the system's whole bundle is a few hundred
// KiB.
inline constexpr size_t maxTrustFile = 16u << 20;

// The authorities of `t` as one store for the TLS library, made once per process for each
// `t` and shared by every handshake. The file is read whole now; the directory is searched
// by the issuer's hash when a handshake needs an issuer, as OpenSSL's own directory lookup
// does. Every file, of either, is read only when it is a regular file of at most
// maxTrustFile bytes, opened without waiting: a FIFO or a device named like a certificate
// cannot hold a handshake for ever. A file that cannot be used is an error for the operator
// ("error setting certificate file: ..."); a directory entry that cannot be used ends the
// search in that directory, as a missing one does. Like libcurl's own store, it lets a
// certificate of the store end a chain (an intermediate is trusted when the store holds it)
// and prefers the store's issuers to the ones the server sends.
Result<x509_store_st*> trustedAuthorities(const trustStore& t);

} // namespace nimbrel
