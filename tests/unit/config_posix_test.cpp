// SPDX-License-Identifier: Apache-2.0
// The configuration file on POSIX systems: path syntax, the XDG lookup, mode bits, links.

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "config_test.hpp"
#include "platform/platform.hpp"
#include "state/config.hpp"

using namespace nimbrel;
using nimbrel::test::ConfigTest;
using nimbrel::test::EnvironmentKeeper;
using nimbrel::test::oneUsedLink;
namespace fs = std::filesystem;

namespace {

unsigned mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(ConfigPathTest, JoiningAndCleaning) {
    EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(cleanPath("../x/../../y"), "../../y");
    EXPECT_EQ(cleanPath("/../x"), "/x");
    EXPECT_EQ(cleanPath(""), ".");
    EXPECT_EQ(cleanPath("a\\b/../c"), "c"); // a backslash is a character like any other
    EXPECT_EQ(joinPath({"", ".config", "nimbrel-link", "config.json"}),
              ".config/nimbrel-link/config.json");
    EXPECT_EQ(joinPath({"/home/u/", ".config"}), "/home/u/.config");
}

TEST_F(ConfigTest, PathLookupOrder) {
    struct Case {
        const char* explicitPath; // nullptr = unset
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"rel//x.json", "/xdg", "/home/u", "rel//x.json"}, // used exactly as set
        {"", "/xdg/", "/home/u", "/xdg/nimbrel-link/config.json"},
        {nullptr, "relative", "/home/u/", "/home/u/.config/nimbrel-link/config.json"},
        {nullptr, nullptr, "/home/./u", "/home/u/.config/nimbrel-link/config.json"},
        {nullptr, nullptr, "", ".config/nimbrel-link/config.json"},
        {nullptr, nullptr, nullptr, ".config/nimbrel-link/config.json"},
    };
    EnvironmentKeeper keep{"XDG_CONFIG_HOME", "HOME"};
    const auto set = [](const char* name, const char* value) {
        platform::setEnvironment(name, value ? std::optional<std::string>(value) : std::nullopt);
    };
    for (const auto& c : cases) {
        set("NIMBREL_LINK_CONFIG", c.explicitPath);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(configPath(), c.expected);
    }
}

TEST_F(ConfigTest, SaveMakesTheFileAndDirectoriesOwnerOnlyWhateverTheUmask) {
    const auto file = dir / "new" / "deeper" / "config.json";
    useFile(file);
    const mode_t before = ::umask(0);
    ASSERT_TRUE(save(config{}));
    ::umask(before);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(dir / "new"), 0700u);
    EXPECT_EQ(mode(dir / "new" / "deeper"), 0700u);
    EXPECT_EQ(platform::isOwnerOnly(file.string()), true);
    EXPECT_EQ(platform::isOwnerOnly(dir.string()), false);
}

TEST_F(ConfigTest, SaveReplacesStaleTemporaryFilesSafely) {
    const auto file = dir / "config.json";
    const auto temporary = dir / "config.json.new";
    const auto victim = dir / "victim";
    useFile(file);
    config c;
    nimbrel::link l;
    l.Name = "n";
    l.Write = "secret";
    linksOf(c).push_back(l);

    put(temporary, "stale and longer than the new content will ever be, by a lot, really");
    fs::permissions(temporary, fs::perms::all);
    ASSERT_TRUE(save(c));
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(slurp(file), encodeConfig(c));

    put(victim, "untouched");
    fs::create_symlink(victim, temporary);
    ASSERT_TRUE(save(c));
    EXPECT_EQ(slurp(victim), "untouched");
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_FALSE(fs::is_symlink(file));
}

TEST_F(ConfigTest, SaveFailuresLeaveTheOldFile) {
    if (::geteuid() == 0) {
        // Root ignores directory permissions; a file where the directory should be still fails.
        useFile(dir / "plain" / "config.json");
        put(dir / "plain", "a file");
        auto saved = save(config{});
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().text.find("plain"), std::string::npos);
        return;
    }
    const auto file = dir / "config.json";
    useFile(file);
    put(file, oneUsedLink);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = save(config{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(slurp(file), oneUsedLink);
}
