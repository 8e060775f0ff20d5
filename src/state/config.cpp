// SPDX-License-Identifier: Apache-2.0
#include "state/config.hpp"

#include "platform/platform.hpp"

namespace nimbrel {

// Makes an absent "links" array into an empty vector, so callers can append to it. Links stays
// nullopt only until the first call.
std::vector<link>& linksOf(config& c) {
    if (!c.Links) c.Links.emplace();
    return *c.Links;
}

size_t linkCount(const config& c) {
    return c.Links ? c.Links->size() : 0;
}

// Keeps the root that platform::pathRootLength finds, with its separators made the platform's own.
// It then splits the rest on any separator and drops empty and "." elements. A ".." removes the
// element before it. With nothing to remove, it is kept in a relative path and dropped in a rooted
// one. With '/' as separator, "a/./b/../../.." gives "..", and "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
    constexpr char sep = platform::pathSeparator;
    const size_t rootLength = platform::pathRootLength(path);
    std::string root(path.substr(0, rootLength));
    for (char& c : root)
        if (platform::isPathSeparator(c)) c = sep;
    const bool rooted = !root.empty() && root.back() == sep;
    std::vector<std::string_view> elements;
    const std::string_view rest = path.substr(rootLength);
    size_t at = 0;
    // Uses <= so that the element after the last separator is read too. An empty rest yields one
    // empty element, which is skipped.
    while (at <= rest.size()) {
        size_t end = at;
        while (end < rest.size() && !platform::isPathSeparator(rest[end]))
            ++end;
        std::string_view element = rest.substr(at, end - at);
        at = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..")
                elements.pop_back();
            else if (!rooted)
                elements.push_back(element); // a relative path may climb
            continue;
        }
        elements.push_back(element);
    }
    std::string out = root;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += sep;
        out += elements[i];
    }
    // A result with no elements and no rooted root gets ".", so "" and "a/.." both become ".".
    return out == root && !rooted ? out + "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (auto part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += platform::pathSeparator;
        joined += part;
    }
    // Gives "" when every part is empty, where cleanPath alone would give ".".
    return joined.empty() ? std::string() : cleanPath(joined);
}

// A non-empty NIMBREL_LINK_CONFIG is returned as given, without cleanPath. Otherwise the user
// config directory is used, else HOME plus ".config". With HOME unset too, that becomes the
// relative ".config".
std::string configPath() {
    if (auto explicitPath = platform::environment("NIMBREL_LINK_CONFIG");
        explicitPath && !explicitPath->empty())
        return *explicitPath;
    std::string base;
    if (auto dir = platform::userConfigDirectory()) {
        base = *dir;
    } else {
        base = joinPath({platform::environment("HOME").value_or(""), ".config"});
    }
    return joinPath({base, "nimbrel-link", "config.json"});
}

Result<std::optional<std::string>> readConfigFile() {
    return platform::readWholeFile(configPath(), maxConfigBytes);
}

Result<config> decodeConfig(std::string_view bytes) {
    config c;
    if (auto decoded = json::decodeInto(bytes, c); !decoded)
        return std::unexpected(wrap(configPath() + " is not valid JSON: ", decoded.error()));
    return c;
}

Result<config> load() {
    auto bytes = readConfigFile();
    if (!bytes) return std::unexpected(bytes.error());
    // A missing file loads as a config whose Links is nullopt.
    if (!bytes->has_value()) return config{};
    return decodeConfig(**bytes);
}

std::string encodeConfig(const config& c) {
    return json::encode(c, json::Style::Indented) + "\n";
}

namespace {

// The path of the file, its directory made if missing.
Result<std::string> lockableFile() {
    // Lock and save both need the parent directory to exist first.
    std::string path = configPath();
    if (auto made = platform::makeOwnerDirectories(platform::parentDirectory(path)); !made)
        return std::unexpected(made.error());
    return path;
}

// Passes an error through and keeps "held elsewhere" as an empty optional. Otherwise it moves the
// platform lock into a configLock.
Result<std::optional<configLock>> held(Result<std::optional<platform::ConfigFileLock>>&& lock) {
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) return std::optional<configLock>();
    return std::optional(configLock{std::move(**lock)});
}

} // namespace

Result<std::optional<configLock>> lockConfig(std::chrono::milliseconds patience) {
    auto file = lockableFile();
    if (!file) return std::unexpected(file.error());
    return held(platform::lockConfigFile(*file, patience));
}

Result<std::optional<configLock>> tryLockConfig() {
    auto file = lockableFile();
    if (!file) return std::unexpected(file.error());
    return held(platform::tryLockConfigFile(*file));
}

std::string lockTimeoutText(std::chrono::milliseconds patience) {
    return platform::lockTimeoutText(configPath(), patience);
}

Status checkSavable() {
    const std::string path = configPath();
    const std::string directory = platform::parentDirectory(path);
    // Checks run in the order a save needs them: a writable directory, then a removable temporary
    // path, then the lock.
    if (auto writable = platform::checkWritableDirectory(directory); !writable) return writable;
    if (auto removable = platform::checkRemovable(path + ".new"); !removable) return removable;
    // The lock is tried as a save takes it, on the temporary file, which it then removes.
    // A directory that is missing is made for the lock later.
    if (platform::directoryExists(directory)) {
        auto held = platform::tryLockConfigFile(path);
        // Only an error fails the check here. A lock that another run holds right now is not
        // reported.
        if (!held) return std::unexpected(held.error());
    }
    return {};
}

Status save(const config& c, durability d) {
    return saveEncoded(encodeConfig(c), d);
}

// Writes the whole text to the fixed name path + ".new" and then renames it over the file. Two
// unlocked savers would therefore write the same temporary file.
Status saveEncoded(std::string_view bytes, durability d) {
    const std::string path = configPath();
    if (auto made = platform::makeOwnerDirectories(platform::parentDirectory(path)); !made) return made;
    const std::string temporary = path + ".new";
    // Flushed before the rename whatever `d` says: some file systems can otherwise put the
    // rename on the disk ahead of the data, which a power cut turns into an empty file.
    if (auto written = platform::writeOwnerFile(temporary, bytes); !written)
        return written;
    // Only durability::Change waits for the rename itself to reach the disk.
    return d == durability::Change ? platform::renameDurably(temporary, path)
                                   : platform::renameLazily(temporary, path);
}

} // namespace nimbrel
