#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "state/config.hpp"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory and its own environment for the path lookup.
struct ConfigTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("nimbrel-unit-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::unsetenv("NIMBREL_LINK_CONFIG");
    }
    void TearDown() override {
        ::unsetenv("NIMBREL_LINK_CONFIG");
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    void useFile(const fs::path& p) { ::setenv("NIMBREL_LINK_CONFIG", p.c_str(), 1); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

const char* const oneUsedLink = R"({
  "links": [
    {
      "name": "prod",
      "relay": "https://r.example/relay/",
      "id": "abc",
      "write": "w1",
      "pub": "BAAA",
      "lid": "l1",
      "enrolled": 1700000000
    },
    {
      "name": "b\u003c",
      "relay": "https://r.example/relay",
      "id": "def",
      "write": "w2",
      "pub": "",
      "lid": "",
      "enrolled": 1700000001,
      "last_sent": -5,
      "last_error": "the relay said 500",
      "phone_last_read": 1700000100
    }
  ]
}
)";

} // namespace

TEST(ConfigPathTest, JoiningAndCleaning) {
    EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(cleanPath("../x/../../y"), "../../y");
    EXPECT_EQ(cleanPath("/../x"), "/x");
    EXPECT_EQ(cleanPath(""), ".");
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
    const auto saveEnv = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto xdg = saveEnv("XDG_CONFIG_HOME"), home = saveEnv("HOME");
    const auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const auto& c : cases) {
        set("NIMBREL_LINK_CONFIG", c.explicitPath);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(configPath(), c.expected);
    }
    set("XDG_CONFIG_HOME", xdg ? xdg->c_str() : nullptr);
    set("HOME", home ? home->c_str() : nullptr);
}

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
    ::umask(0);
    ASSERT_TRUE(save(*c));
    ::umask(022);
    EXPECT_EQ(slurp(file), oneUsedLink);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(dir / "new"), 0700u);
    EXPECT_EQ(mode(dir / "new" / "deeper"), 0700u);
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
