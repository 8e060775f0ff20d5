// SPDX-License-Identifier: Apache-2.0
// Where the certificate authorities that a relay call trusts come from.

#include "relay/trust.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct MethodFree {
    void operator()(X509_LOOKUP_METHOD* m) const { X509_LOOKUP_meth_free(m); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO)* s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

// Adds the PEM certificates (and revocation lists) in `pem` to the store; gives how many
// certificates there were.
size_t addPem(X509_STORE* store, std::string_view pem) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) return 0;
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
    if (!infos) return 0;
    size_t certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509)) ++certificates;
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    ERR_clear_error(); // what did not parse is simply not there
    return certificates;
}

// The directories of a hash-named lookup, and the hashes already searched for in them.
struct hashedDirectories {
    std::vector<std::string> Dirs;
    std::mutex Lock;
    std::set<unsigned long> Searched;
};

std::string hashName(unsigned long hash, int suffix) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name(8, '0');
    for (int i = 7; i >= 0; --i, hash >>= 4)
        name[static_cast<size_t>(i)] = digits[hash & 0xF];
    return name + "." + std::to_string(suffix);
}

// OpenSSL asks for the certificates whose subject is `name`: the files "<hash>.0",
// "<hash>.1", ... of each directory are read into the store, once per hash, and the one
// now in the store is given back. The store keeps its own reference, so `ret` holds the
// certificate without one, as OpenSSL's own lookups do.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509 || name == nullptr) return 0;
    auto* dirs = static_cast<hashedDirectories*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok || dirs == nullptr || store == nullptr) return 0;
    {
        const std::lock_guard<std::mutex> held(dirs->Lock);
        if (dirs->Searched.insert(hash).second) {
            for (const std::string& dir : dirs->Dirs) {
                for (int suffix = 0;; ++suffix) {
                    const std::string path =
                        dir + platform::pathSeparator + hashName(hash, suffix);
                    auto bytes = platform::readWholeFile(path, maxTrustFile);
                    if (!bytes || !*bytes || addPem(store, **bytes) == 0) break;
                }
            }
        }
    }
    X509_STORE_lock(store);
    X509* found = nullptr;
    if (X509_OBJECT* object =
            X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name))
        found = X509_OBJECT_get0_X509(object);
    const int given = found != nullptr && X509_OBJECT_set1_X509(ret, found);
    if (given) X509_free(found); // set1 took a reference that the store already holds
    X509_STORE_unlock(store);
    return given;
}

std::vector<std::string> splitList(std::string_view list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(platform::pathListSeparator, at);
        if (end == std::string_view::npos) end = list.size();
        if (end > at) out.emplace_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The stores made so far, by what they were made of. Destroyed at exit before the TLS
// library's own clean-up, which it registered before the first of them was made.
struct madeStores {
    std::mutex Lock;
    // Members go in reverse: the stores first, then what their lookups point to.
    std::unique_ptr<X509_LOOKUP_METHOD, MethodFree> Method;
    std::vector<std::unique_ptr<hashedDirectories>> Directories;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<X509_STORE, StoreFree>> Stores;
};

Error certificateFileError(const std::string& text) {
    return fail("could not reach the relay: error setting certificate file: " + text);
}

} // namespace

Result<X509_STORE*> trustedAuthorities(const trustStore& t) {
    static madeStores made;
    const std::lock_guard<std::mutex> held(made.Lock);
    auto& slot = made.Stores[{t.File, t.Dir}];
    if (slot) return slot.get();
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return failure("could not reach the relay: out of memory");
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    if (!t.File.empty()) {
        auto bytes = platform::readWholeFile(t.File, maxTrustFile);
        if (!bytes) return std::unexpected(certificateFileError(bytes.error().text));
        if (!*bytes || addPem(store.get(), **bytes) == 0)
            return std::unexpected(certificateFileError(t.File));
    }
    if (!t.Dir.empty()) {
        if (!made.Method) {
            made.Method.reset(X509_LOOKUP_meth_new("hashed directory, bounded reads"));
            if (!made.Method ||
                !X509_LOOKUP_meth_set_get_by_subject(made.Method.get(), bySubject)) {
                made.Method.reset();
                return failure("could not reach the relay: out of memory");
            }
        }
        auto dirs = std::make_unique<hashedDirectories>();
        dirs->Dirs = splitList(t.Dir);
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), made.Method.get());
        if (!lookup || !X509_LOOKUP_set_method_data(lookup, dirs.get()))
            return failure("could not reach the relay: out of memory");
        made.Directories.push_back(std::move(dirs));
    }
    slot = std::move(store);
    return slot.get();
}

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
