// SPDX-License-Identifier: Apache-2.0
// Which certificate authorities a relay call trusts: the choice between the system's file,
// its directory and the two variables, and how a directory of hash links is recognised.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "relay/trust.hpp"

using namespace nimbrel;

namespace {

namespace fs = std::filesystem;

TEST(ChooseTrustStore, EachVariableReplacesOnlyItsOwnDefault) {
    const trustStore defaults{"/sys/bundle.pem", "/sys/certs"};
    struct Case {
        const char* name;
        std::string file, dir; // SSL_CERT_FILE, SSL_CERT_DIR
        bool hashed;           // the default directory holds hash links
        trustStore want;
    };
    const std::vector<Case> cases = {
        {"hash links: the directory alone", "", "", true, {"", "/sys/certs"}},
        {"no hash links: the file alone", "", "", false, {"/sys/bundle.pem", ""}},
        {"SSL_CERT_FILE, hash links", "/my.pem", "", true, {"/my.pem", "/sys/certs"}},
        {"SSL_CERT_FILE, no hash links", "/my.pem", "", false, {"/my.pem", ""}},
        {"SSL_CERT_DIR, hash links", "", "/my", true, {"/sys/bundle.pem", "/my"}},
        {"SSL_CERT_DIR, no hash links", "", "/my", false, {"/sys/bundle.pem", "/my"}},
        {"both, hash links", "/my.pem", "/my", true, {"/my.pem", "/my"}},
        {"both, no hash links", "/my.pem", "/my", false, {"/my.pem", "/my"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const trustStore got = chooseTrustStore(c.file, c.dir, defaults, c.hashed);
        EXPECT_EQ(got.File, c.want.File);
        EXPECT_EQ(got.Dir, c.want.Dir);
    }
}

class HashLinks : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        if (platform::systemCertificateStore)
            GTEST_SKIP() << "this system trusts its certificate store, not a directory";
        dir = fs::temp_directory_path() /
              ("nimbrel-hash-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

TEST_F(HashLinks, OnlyOpenSslHashNamesCount) {
    if (platform::systemCertificateStore)
        GTEST_SKIP() << "this system trusts its certificate store, never a directory of hash links";
    // What a bundle-only directory holds, and names that merely look alike.
    for (const char* name : {"ca-certificates.crt", "README", "5ad8a5d6.pem", "5AD8A5D6.0",
                             "5ad8a5d6.r0", "5ad8a5d.0", "5ad8a5d6x0", "5ad8a5d6.", "x5ad8a5d6.0"})
        touch(name);
    EXPECT_FALSE(platform::holdsCertificateHashLinks(dir.string()));
    // A link, as update-ca-certificates makes them, or a copy: either is found by hash.
    fs::create_symlink("ca-certificates.crt", dir / "5ad8a5d6.0");
    EXPECT_TRUE(platform::holdsCertificateHashLinks(dir.string()));
    fs::remove(dir / "5ad8a5d6.0");
    touch("0a1b2c3d.12");
    EXPECT_TRUE(platform::holdsCertificateHashLinks(dir.string()));
}

TEST_F(HashLinks, AMissingOrUnreadableDirectoryHasNone) {
    EXPECT_FALSE(platform::holdsCertificateHashLinks((dir / "missing").string()));
    touch("5ad8a5d6.0");
    EXPECT_FALSE(platform::holdsCertificateHashLinks((dir / "5ad8a5d6.0").string()));
}

} // namespace
