// SPDX-License-Identifier: Apache-2.0
// The configuration file on POSIX systems: path syntax, the XDG lookup, mode bits, links.

#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_test.hpp"
#include "platform/platform.hpp"
#include "state/config.hpp"

using namespace nimbrel;
using nimbrel::test::ConfigTest;
using nimbrel::test::EnvironmentKeeper;
using nimbrel::test::named;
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

// Whatever stands where the temporary file goes is no lock's unless it is a plain file of
// ours with one name: the lock removes it, follows no link, and makes its own.
TEST_F(ConfigTest, TheLockReplacesWhatIsNoLocksFile) {
    const auto file = dir / "config.json";
    const auto temporary = dir / "config.json.new";
    const auto victim = dir / "victim";
    struct Case {
        const char* what;
        void (*make)(const fs::path& temporary, const fs::path& victim);
    } cases[] = {
        {"a symbolic link", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
        {"a dangling symbolic link",
         [](const fs::path& t, const fs::path& v) { fs::create_symlink(v.string() + "-none", t); }},
        {"a hard link", [](const fs::path& t, const fs::path& v) { fs::create_hard_link(v, t); }},
        {"a FIFO", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
        {"a file open to all",
         [](const fs::path& t, const fs::path&) {
             ConfigTest::put(t, "stale");
             fs::permissions(t, fs::perms::all);
         }},
    };
    for (const auto& c : cases) {
        put(victim, "untouched");
        c.make(temporary, victim);
        {
            auto lock = platform::tryLockConfigFile(file.string());
            ASSERT_TRUE(lock && *lock) << c.what << ": " << (lock ? "busy" : lock.error().text);
            struct stat st {};
            ASSERT_EQ(::lstat(temporary.c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 0) << c.what;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        }
        EXPECT_EQ(slurp(victim), "untouched") << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << c.what;
        fs::remove(victim);
    }
}

// A directory that may be written in but not listed (mode 0300) holds the lock as well as
// any: it needs only the right to make a file there, as the save does.
TEST_F(ConfigTest, TheLockNeedsNoMoreThanTheSave) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    const auto file = dir / "config.json";
    useFile(file);
    fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec);
    {
        auto lock = lockConfig(std::chrono::seconds(1));
        ASSERT_TRUE(lock && *lock) << (lock ? "busy" : lock.error().text);
        EXPECT_TRUE(save(config{}));
    }
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(slurp(file), encodeConfig(config{}));
    EXPECT_FALSE(fs::exists(dir / "config.json.new"));
}

// A save that fails half-way (a full disk; here a limit on file size) leaves no part of
// what it wrote, locked or not, and the old file as it was.
TEST_F(ConfigTest, AFailedWriteLeavesNoPartOfTheSave) {
    const auto file = dir / "config.json";
    const auto temporary = dir / "config.json.new";
    useFile(file);
    put(file, oneUsedLink);
    config big;
    linksOf(big).push_back(named(std::string(4096, 'n')));
    struct FileSizeLimit {
        rlimit before{};
        void (*signal)(int) = SIG_DFL;
        explicit FileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            signal = std::signal(SIGXFSZ, SIG_IGN); // a write past it fails instead
            rlimit limit = before;
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, signal);
        }
    };
    for (const bool locked : {false, true}) {
        std::optional<configLock> lock;
        if (locked) {
            auto taken = lockConfig(std::chrono::seconds(1));
            ASSERT_TRUE(taken && *taken) << (taken ? "busy" : taken.error().text);
            lock = std::move(**taken);
        }
        Status saved;
        {
            FileSizeLimit limit(1024);
            saved = save(big);
        }
        ASSERT_FALSE(saved) << locked;
        EXPECT_EQ(saved.error().text, "write " + temporary.string() + ": file too large") << locked;
        EXPECT_EQ(slurp(file), oneUsedLink) << locked;
        // Nothing of the new content stays: no file at all, or an empty lock file.
        EXPECT_TRUE(!fs::exists(temporary) || (locked && fs::file_size(temporary) == 0)) << locked;
        lock.reset();
        EXPECT_FALSE(fs::exists(temporary)) << locked;
    }
}
