// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config_test.hpp"
#include "platform/platform.hpp"
#include "state/config.hpp"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace nimbrel::test {

void ConfigTest::SetUp() {
    dir = fs::temp_directory_path() /
          ("nimbrel-unit-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    platform::setEnvironment("NIMBREL_LINK_CONFIG", std::nullopt);
}

void ConfigTest::TearDown() {
    platform::setEnvironment("NIMBREL_LINK_CONFIG", std::nullopt);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
}

void ConfigTest::useFile(const fs::path& p) {
    platform::setEnvironment("NIMBREL_LINK_CONFIG", p.string());
}

std::string ConfigTest::slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void ConfigTest::put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

EnvironmentKeeper::EnvironmentKeeper(std::initializer_list<const char*> names) {
    for (const char* name : names)
        saved.emplace_back(name, platform::environment(name));
}

EnvironmentKeeper::~EnvironmentKeeper() {
    for (const auto& [name, value] : saved)
        platform::setEnvironment(name, value);
}

} // namespace nimbrel::test

using nimbrel::test::ConfigTest;
using nimbrel::test::named;
using nimbrel::test::oneUsedLink;

TEST_F(ConfigTest, MissingFileLoadsEmptyAndCreatesNothing) {
    useFile(dir / "sub" / "config.json");
    auto c = load();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Links);
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST_F(ConfigTest, SaveWritesExactBytesAndRoundTrips) {
    const auto file = dir / "new" / "deeper" / "config.json";
    useFile(file);
    put(dir / "seed.json", oneUsedLink);
    useFile(dir / "seed.json");
    auto c = load();
    ASSERT_TRUE(c) << c.error().text;
    useFile(file);
    ASSERT_TRUE(save(*c));
    EXPECT_EQ(slurp(file), oneUsedLink);
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".new")));
    auto again = load();
    ASSERT_TRUE(again);
    ASSERT_TRUE(save(*again));
    EXPECT_EQ(slurp(file), oneUsedLink);
}

TEST_F(ConfigTest, ReadingRulesOnTheFile) {
    const auto file = dir / "config.json";
    useFile(file);
    struct Case {
        std::string bytes;
        std::string saved; // "" = load must fail
    } cases[] = {
        {"{}", "{\n  \"links\": null\n}\n"},
        {"null", "{\n  \"links\": null\n}\n"},
        {"{\"links\":[]}", "{\n  \"links\": []\n}\n"},
        {"{\"LINKS\":[{\"NAME\":\"x\",\"Last_Sent\":0,\"extra\":1}]}",
         "{\n  \"links\": [\n    {\n      \"name\": \"x\",\n      \"relay\": \"\",\n      \"id\": "
         "\"\",\n"
         "      \"write\": \"\",\n      \"pub\": \"\",\n      \"lid\": \"\",\n      \"enrolled\": "
         "0\n    }\n  ]\n}\n"},
        {"", ""},
        {"  \n", ""},
        {"{\"links\":[{\"enrolled\":\"soon\"}]}", ""},
        {"{\"links\":[]} trailing", ""},
        {std::string(300000, '[') + std::string(300000, ']'), ""},
        {"\x00\x01\xFF binary", ""},
    };
    for (const auto& c : cases) {
        put(file, c.bytes);
        auto loaded = load();
        if (c.saved.empty()) {
            ASSERT_FALSE(loaded) << c.bytes.substr(0, 40);
            EXPECT_EQ(loaded.error().text.rfind(file.string() + " is not valid JSON: ", 0), 0u)
                << loaded.error().text;
            EXPECT_NE(loaded.error().cause, nullptr);
            continue;
        }
        ASSERT_TRUE(loaded) << c.bytes << ": " << loaded.error().text;
        ASSERT_TRUE(save(*loaded));
        EXPECT_EQ(slurp(file), c.saved);
    }
}

TEST_F(ConfigTest, UnreadableFileGivesTheSystemError) {
    useFile(dir);
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "read " + dir.string() + ": is a directory");
}


// The lock is a lock on the save's temporary file, so a second attempt in this process
// stands in for another run; the end-to-end tests take it from other processes.
TEST_F(ConfigTest, TheLockKeepsOutAnotherHolderAndLeavesNothingBehind) {
    const auto file = dir / "config.json";
    const auto temporary = dir / "config.json.new";
    auto mine = platform::tryLockConfigFile(file.string());
    ASSERT_TRUE(mine && *mine) << (mine ? "busy" : mine.error().text);
    // The same file by another spelling is the same lock.
    for (const auto& spelling : {file.string(), (dir / "." / "config.json").string(),
                                 (dir / "sub" / ".." / "config.json").string()}) {
        fs::create_directories(dir / "sub");
        auto busy = platform::tryLockConfigFile(spelling);
        ASSERT_TRUE(busy) << busy.error().text;
        EXPECT_FALSE(*busy) << spelling;
    }
    auto waited = platform::lockConfigFile(file.string(), std::chrono::milliseconds(100));
    ASSERT_TRUE(waited) << waited.error().text;
    EXPECT_FALSE(*waited);
    EXPECT_EQ(platform::lockTimeoutText(file.string(), std::chrono::milliseconds(100)),
              "could not lock " + dir.string() +
                  " within 0s \xE2\x80\x94 another nimbrel-link is still using the configuration");
    // A waiting run keeps the holder from nothing: readers go on reading.
    put(file, oneUsedLink);
    EXPECT_EQ(slurp(file), oneUsedLink);

    { auto gone = std::move(**mine); }
    EXPECT_FALSE(fs::exists(temporary)); // no state beside the file while no run is active
    auto now = platform::tryLockConfigFile(file.string());
    ASSERT_TRUE(now && *now);
}

// A save under the lock writes through it and renames its file into place; letting go then
// must not remove the file that is now the configuration.
TEST_F(ConfigTest, ASaveUnderTheLockKeepsItsFile) {
    const auto file = dir / "config.json";
    useFile(file);
    put(file, "{}\n");
    for (const auto d : {durability::Change, durability::Bookkeeping}) {
        auto lock = lockConfig(std::chrono::seconds(1));
        ASSERT_TRUE(lock && *lock) << (lock ? "busy" : lock.error().text);
        auto c = load();
        ASSERT_TRUE(c);
        linksOf(*c).push_back(named("n" + std::to_string(linkCount(*c))));
        auto saved = save(*c, d);
        ASSERT_TRUE(saved) << saved.error().text;
    }
    EXPECT_EQ(slurp(file), encodeConfig(config{std::vector<nimbrel::link>{named("n0"), named("n1")}}));
    EXPECT_FALSE(fs::exists(dir / "config.json.new"));
}

// A run killed while it held the lock, or a save that failed, leaves the temporary file
// behind with what it held (credentials among it): whoever takes the lock next empties it at
// once and removes it when it lets go, whether or not it saves.
TEST_F(ConfigTest, TheLockTakesOverATemporaryFileLeftBehindAndRemovesIt) {
    const auto file = dir / "config.json";
    const auto temporary = dir / "config.json.new";
    useFile(file);
    for (const bool saves : {false, true}) {
        put(temporary, "half a save, with a forgotten link's write credential");
        auto lock = lockConfig(std::chrono::seconds(1));
        ASSERT_TRUE(lock && *lock) << (lock ? "busy" : lock.error().text);
        EXPECT_EQ(slurp(temporary), "");
        if (saves) {
            ASSERT_TRUE(save(config{}));
        }
        { auto gone = std::move(**lock); }
        EXPECT_FALSE(fs::exists(temporary)) << saves;
    }
    EXPECT_EQ(slurp(file), encodeConfig(config{}));
}

// What stands where the temporary file goes and cannot be removed refuses the lock at once.
TEST_F(ConfigTest, ADirectoryWhereTheTemporaryFileGoesRefusesTheLock) {
    const auto file = dir / "config.json";
    fs::create_directory(dir / "config.json.new");
    auto lock = platform::tryLockConfigFile(file.string());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text.rfind("remove " + file.string() + ".new: ", 0), 0u)
        << lock.error().text;
}
