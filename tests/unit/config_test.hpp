// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the configuration tests of every system share: a fresh directory per test, the
// configuration path pointed into it, and environment variables put back afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/config.hpp"

namespace nimbrel::test {

struct ConfigTest : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override;
    void TearDown() override;
    void useFile(const std::filesystem::path& p);
    static std::string slurp(const std::filesystem::path& p);
    static void put(const std::filesystem::path& p, const std::string& bytes);
};

// Restores the named variables, as they were when it was made, when it goes.
struct EnvironmentKeeper {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    explicit EnvironmentKeeper(std::initializer_list<const char*> names);
    ~EnvironmentKeeper();
};

// A link with a name and nothing else.
inline link named(std::string name) {
    link l;
    l.Name = std::move(name);
    return l;
}

inline const char* const oneUsedLink = R"({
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

} // namespace nimbrel::test
