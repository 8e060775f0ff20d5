// SPDX-License-Identifier: Apache-2.0
// The configuration file and the platform calls on Windows (run under Wine here): path
// syntax, %AppData%, owner-only ACLs, replacing a file that is open, and the lock.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config_test.hpp"
#include "platform/platform.hpp"
#include "state/config.hpp"

using namespace nimbrel;
using nimbrel::test::ConfigTest;
using nimbrel::test::EnvironmentKeeper;
using nimbrel::test::oneUsedLink;
namespace fs = std::filesystem;

TEST(ConfigPathTest, WindowsPathSyntax) {
    struct Root {
        std::string path;
        size_t length;
    } roots[] = {
        {"C:\\x", 3},
        {"c:/x", 3},
        {"C:x", 2},
        {"C:", 2},
        {"\\\\srv\\share\\x", 12},
        {"//srv/share/x", 12},
        {"\\\\srv\\share", 11},
        {"\\x", 1},
        {"x\\y", 0},
        {"", 0},
    };
    for (const auto& r : roots)
        EXPECT_EQ(platform::pathRootLength(r.path), r.length) << r.path;

    struct Clean {
        std::string path, clean;
    } cleans[] = {
        {"C:\\a\\..\\b", "C:\\b"},
        {"C:/a//b/./c/", "C:\\a\\b\\c"},
        {"C:\\..\\x", "C:\\x"},
        {"C:..\\x", "C:..\\x"},
        {"C:", "C:."},
        {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
        {"//srv/share/a/../b", "\\\\srv\\share\\b"},
        {"a/b\\..\\c", "a\\c"},
        {"", "."},
    };
    for (const auto& c : cleans)
        EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(joinPath({"C:\\Users\\u\\AppData\\Roaming\\", "nimbrel-link", "config.json"}),
              "C:\\Users\\u\\AppData\\Roaming\\nimbrel-link\\config.json");
}

TEST_F(ConfigTest, PathLookupOrderOnWindows) {
    struct Case {
        const char* explicitPath; // nullptr = unset
        const char* appData;
        const char* home;
        std::string expected;
    } cases[] = {
        {"rel//x.json", "C:\\ad", "C:\\h", "rel//x.json"}, // used exactly as set
        {"", "C:\\Users\\u\\AppData\\Roaming", "C:\\h",
         "C:\\Users\\u\\AppData\\Roaming\\nimbrel-link\\config.json"},
        {nullptr, "D:/roaming/", nullptr, "D:\\roaming\\nimbrel-link\\config.json"},
        {nullptr, "", "C:\\Users\\u", "C:\\Users\\u\\.config\\nimbrel-link\\config.json"},
        {nullptr, nullptr, "\\\\srv\\home\\u",
         "\\\\srv\\home\\u\\.config\\nimbrel-link\\config.json"},
        {nullptr, nullptr, "", ".config\\nimbrel-link\\config.json"},
        // XDG_CONFIG_HOME is not a Windows convention.
        {nullptr, "C:\\ad", nullptr, "C:\\ad\\nimbrel-link\\config.json"},
    };
    EnvironmentKeeper keep{"AppData", "HOME", "XDG_CONFIG_HOME"};
    platform::setEnvironment("XDG_CONFIG_HOME", "C:\\xdg");
    const auto set = [](const char* name, const char* value) {
        platform::setEnvironment(name, value ? std::optional<std::string>(value) : std::nullopt);
    };
    for (const auto& c : cases) {
        set("NIMBREL_LINK_CONFIG", c.explicitPath);
        set("AppData", c.appData);
        set("HOME", c.home);
        EXPECT_EQ(configPath(), c.expected);
    }
}

TEST(PlatformWindows, EnvironmentIsUtf8) {
    EnvironmentKeeper keep{"NIMBREL_UNIT_TEXT"};
    const std::string text = "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x9F";
    platform::setEnvironment("NIMBREL_UNIT_TEXT", text);
    EXPECT_EQ(platform::environment("NIMBREL_UNIT_TEXT"), text);
    platform::setEnvironment("NIMBREL_UNIT_TEXT", std::nullopt);
    EXPECT_EQ(platform::environment("NIMBREL_UNIT_TEXT"), std::nullopt);
}

TEST_F(ConfigTest, SaveMakesTheFileAndDirectoriesOwnerOnly) {
    const auto file = dir / "new" / "deeper" / "config.json";
    useFile(file);
    ASSERT_TRUE(save(config{}));
    auto fileOnly = platform::isOwnerOnly(file.string());
    auto dirOnly = platform::isOwnerOnly((dir / "new").string());
    auto plain = platform::isOwnerOnly(dir.string());
    ASSERT_TRUE(fileOnly && dirOnly && plain);
    if (!*fileOnly && !*plain && !*dirOnly)
        GTEST_SKIP() << "this system does not keep the ACLs it is given (Wine without xattrs)";
    EXPECT_TRUE(*fileOnly);
    EXPECT_TRUE(*dirOnly);
    EXPECT_FALSE(*plain);
}

// A reader holds the file for moments (ours while it reads, an editor or a scanner a little
// longer); a replace in the meantime is refused, so save tries again for a while.
TEST_F(ConfigTest, ReplaceWaitsOutAReader) {
    const auto file = dir / "config.json";
    useFile(file);
    put(file, oneUsedLink);
    HANDLE held = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::CloseHandle(held);
    });
    auto saved = save(config{});
    release.join();
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(slurp(file), "{\n  \"links\": null\n}\n");
}

TEST_F(ConfigTest, TheLockKeepsOutAnotherHolderUntilItGoes) {
    // The lock is a mutex owned by a thread: other threads stand in for other processes.
    std::optional<platform::DirectoryLock> first;
    std::thread([&] {
        auto got = platform::tryLockDirectory(dir.string());
        ASSERT_TRUE(got && *got);
        first = std::move(**got);
        // The same directory by another spelling is the same lock.
        auto other = platform::tryLockDirectory((dir / "." / "").string());
        ASSERT_TRUE(other);
    }).join();
    // Its holder thread ended without letting go: the mutex is abandoned, and taken over.
    std::thread([&] {
        auto got = platform::tryLockDirectory(dir.string());
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got);
    }).join();

    auto mine = platform::lockDirectory(dir.string(), std::chrono::seconds(1));
    ASSERT_TRUE(mine) << mine.error().text;
    std::thread([&] {
        auto busy = platform::tryLockDirectory(dir.string());
        ASSERT_TRUE(busy);
        EXPECT_FALSE(*busy);
        auto waited = platform::lockDirectory(dir.string(), std::chrono::milliseconds(100));
        ASSERT_FALSE(waited);
        EXPECT_EQ(
            waited.error().text,
            "could not lock " + dir.string() +
                " within 0s \xE2\x80\x94 another nimbrel-link is still using the configuration");
    }).join();
    { auto gone = std::move(*mine); }
    std::thread([&] {
        auto now = platform::tryLockDirectory(dir.string());
        ASSERT_TRUE(now);
        EXPECT_TRUE(*now);
    }).join();
}
