// SPDX-License-Identifier: Apache-2.0
// The configuration file and the platform calls on Windows (run under Wine here): path
// syntax and long paths, %AppData%, owner-only ACLs, replacing a file that is open, the
// lock, console writes and error texts.

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config_test.hpp"
#include "platform/platform.hpp"
#include "platform/platform_windows.hpp"
#include "state/config.hpp"

using namespace nimbrel;
using nimbrel::test::ConfigTest;
using nimbrel::test::EnvironmentKeeper;
using nimbrel::test::named;
using nimbrel::test::oneUsedLink;
namespace fs = std::filesystem;

namespace {

// Whether the file system under `dir` keeps the ACLs it is given: Wine keeps them only where
// the Unix file system keeps extended attributes.
bool keepsAcls(const fs::path& dir) {
    const auto probe = dir / "acl-probe";
    if (!platform::writeOwnerFile(probe.string(), "")) return false;
    auto kept = platform::isOwnerOnly(probe.string());
    fs::remove(probe);
    return kept && *kept;
}

// Removes a tree that may lie deeper than the classic path limit.
void removeDeep(const fs::path& root) {
    const std::wstring extended = L"\\\\?\\" + fs::absolute(root).wstring();
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((extended + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeDeep(root / name);
            else
                ::DeleteFileW((extended + L"\\" + name).c_str());
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(extended.c_str());
}

} // namespace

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

// A run killed while it held the lock leaves the temporary file behind, perhaps with a
// wider ACL than ours if something else made it: the next run takes it over as its own.
TEST_F(ConfigTest, TheLockTakesOverATemporaryFileLeftBehindWithAWiderAcl) {
    const auto file = dir / "config.json";
    const auto temporary = dir / "config.json.new";
    put(temporary, "half a save");
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(temporary.wstring().c_str()),
                                      SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr),
              ERROR_SUCCESS); // a null DACL: everyone in
    auto lock = platform::tryLockConfigFile(file.string());
    ASSERT_TRUE(lock && *lock) << (lock ? "busy" : lock.error().text);
    auto ownerOnly = platform::isOwnerOnly(temporary.string());
    ASSERT_TRUE(ownerOnly) << ownerOnly.error().text;
    if (keepsAcls(dir)) {
        EXPECT_TRUE(*ownerOnly);
    }
}

TEST(PlatformWindows, OwnerOnlyDescriptorNamesTheUserNotTheOwner) {
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid));
    const std::wstring user = sid;
    ::LocalFree(sid);
    // Protected (nothing inherited), one entry, full access, for the user's own SID: never
    // "OW" (owner rights) or the creator owner, which an elevated run would make the
    // Administrators group, and no default DACL of the token.
    EXPECT_EQ(platform::windows::ownerOnlySddl(false), L"D:P(A;;FA;;;" + user + L")");
    EXPECT_EQ(platform::windows::ownerOnlySddl(true), L"D:P(A;OICI;FA;;;" + user + L")");
}

TEST(PlatformWindows, ConsoleWritesNeverSplitASurrogatePair) {
    const std::wstring pager = L"\xD83D\xDCDF"; // U+1F4DF, one code point in two units
    struct Case {
        std::wstring text;
        size_t limit, length;
    } cases[] = {
        {L"abc", 8, 3},
        {L"abcd", 4, 4},
        {L"ab" + pager, 3, 2},       // the pair would be cut after its high half
        {L"ab" + pager, 4, 4},       // the whole pair fits
        {L"a" + pager + L"b", 2, 1}, // ends on the high half
        {L"ab" + pager, 2, 2},       // ends before the pair
        {pager + pager, 3, 2},
        {pager, 1, 1}, // no room for even one pair: write the half rather than nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::windows::consoleChunkLength(c.text, c.limit), c.length)
            << c.limit << " of " << c.text.size();
    // Chunks that walk a long text end on whole code points every time.
    std::wstring text(8191, L'x');
    text += pager + L"tail";
    size_t done = 0, writes = 0;
    while (done < text.size()) {
        const size_t n =
            platform::windows::consoleChunkLength(std::wstring_view(text).substr(done), 8192);
        ASSERT_GT(n, 0u);
        const wchar_t last = text[done + n - 1];
        EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "chunk " << writes;
        done += n;
        ++writes;
    }
    EXPECT_EQ(writes, 2u);
}

TEST(PlatformWindows, ErrorTextsFallBackToEnglishAndKeepTheNumber) {
    const std::string english =
        platform::windows::systemReason(ERROR_ACCESS_DENIED, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_TRUE(english.ends_with(" (error 5)")) << english;
    ASSERT_GT(english.size(), std::string(" (error 5)").size());
    // A language the system has no messages for, as on a server whose display language
    // came without them: English rather than the bare number.
    EXPECT_EQ(platform::windows::systemReason(ERROR_ACCESS_DENIED, MAKELANGID(LANG_ZULU, SUBLANG_DEFAULT)),
              english);
    // A code with no text anywhere: the number alone.
    EXPECT_EQ(platform::windows::systemReason(0x2000FFFF, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
              "error 536936447");
}

TEST(PlatformWindows, LongPathsTakeTheExtendedForm) {
    wchar_t here[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, here);
    ASSERT_GT(n, 0u);
    std::wstring cwd(here, n);
    if (cwd.back() != L'\\') cwd += L'\\';
    const std::string deep(300, 'd');
    const std::wstring wideDeep(deep.begin(), deep.end());
    struct Case {
        std::string path;
        std::wstring form;
    } cases[] = {
        {"C:\\short\\config.json", L"C:\\short\\config.json"},
        {"rel/short.json", L"rel/short.json"},
        {"C:\\" + deep + "\\config.json", L"\\\\?\\C:\\" + wideDeep + L"\\config.json"},
        {"C:/a/../" + deep + "/./config.json", L"\\\\?\\C:\\" + wideDeep + L"\\config.json"},
        {"\\\\srv\\share\\" + deep, L"\\\\?\\UNC\\srv\\share\\" + wideDeep},
        {deep + "\\x", L"\\\\?\\" + cwd + wideDeep + L"\\x"},
        {"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + wideDeep},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::windows::fileApiPath(c.path), c.form) << c.path;
}

// The file calls take a configuration deeper than the classic 260 characters.
TEST_F(ConfigTest, ADeepConfigurationPathLoadsAndSaves) {
    const auto top = dir / std::wstring(60, L'd');
    auto deep = top;
    while (deep.wstring().size() < 400)
        deep /= std::wstring(60, L'd');
    struct Cleanup {
        fs::path root;
        ~Cleanup() { removeDeep(root); }
    } cleanup{top};
    const auto file = deep / "config.json";
    useFile(file);
    {
        auto lock = lockConfig(std::chrono::seconds(1));
        ASSERT_TRUE(lock && *lock) << (lock ? "busy" : lock.error().text);
        auto saved = save(config{std::vector<link>{named("deep")}});
        ASSERT_TRUE(saved) << saved.error().text;
    }
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_EQ(linkCount(*loaded), 1u);
    EXPECT_EQ(linksOf(*loaded)[0].Name, "deep");
    auto owner = platform::isOwnerOnly(file.string());
    EXPECT_TRUE(owner) << owner.error().text;
}
