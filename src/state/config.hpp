// SPDX-License-Identifier: Apache-2.0
#pragma once
// The per-user configuration file: the phones this machine is linked to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace nimbrel {

// One enrolled phone.
struct link {
    std::string Name;
    std::string Relay;
    std::string ID;
    std::string Write; // the bearer credential for this phone's inbox
    std::string Pub;   // the phone's P-256 public key, base64, as the relay sent it
    std::string LID;
    int64_t Enrolled = 0; // Unix seconds
    int64_t LastSent = 0; // Unix seconds; 0 = never
    std::string LastErr;
    int64_t LastRead = 0; // Unix seconds; 0 = the phone never collected anything
    // Unix seconds of the failed attempt that LastErr tells of; 0 = not known. Runs that save
    // out of order need it to tell whose news is newer; a reader that does not know it
    // ignores it, and a file without it reads as before.
    int64_t LastErrAt = 0;
};

constexpr auto jsonFields(const link*) {
    using namespace json;
    return std::tuple{
        field("name", &link::Name),
        field("relay", &link::Relay),
        field("id", &link::ID),
        field("write", &link::Write, Secret),
        field("pub", &link::Pub),
        field("lid", &link::LID),
        field("enrolled", &link::Enrolled),
        field("last_sent", &link::LastSent, Optional),
        field("last_error", &link::LastErr, Optional),
        field("phone_last_read", &link::LastRead, Optional),
        field("last_error_at", &link::LastErrAt, Optional | Internal),
    };
}

// The whole file. Links is empty-but-absent (nullopt) when the file has no "links" array.
struct config {
    std::optional<std::vector<link>> Links;
};

constexpr auto jsonFields(const config*) {
    return std::tuple{json::field("links", &config::Links)};
}

// The links of a config, created on first use.
std::vector<link>& linksOf(config& c);
size_t linkCount(const config& c);

// Joins the parts with the path separator, leaving out empty parts, and normalises the
// result lexically (doubled separators, "." and ".." elements).
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string cleanPath(std::string_view path);

std::string configPath();
Result<config> load();

// The file's bytes, or nothing when there is no file; and a config decoded from such bytes.
// load() is the two in one.
Result<std::optional<std::string>> readConfigFile();
Result<config> decodeConfig(std::string_view bytes);

// How far a save goes before it returns. Either way the new file reaches the disk before it
// replaces the old one, so a power cut never leaves an empty or partial file in its place.
enum class durability {
    // An operator's change (a link made or forgotten): the replace itself is on the disk too.
    Change,
    // A delivery's bookkeeping: the replace is left to the system's write-back, so a power
    // cut right after may bring back the previous file, losing only this bookkeeping.
    Bookkeeping,
};
Status save(const config& c, durability d = durability::Change);
// save, with the bytes encodeConfig gave.
Status saveEncoded(std::string_view bytes, durability d);

// Runs that change the file hold this lock from their load to their save, so that no two
// write the temporary file at once and none saves over a change it has not seen. It makes
// the configuration's directory if missing and leaves no file behind (see
// platform::lockConfigFile). Readers need no lock: the file is only ever replaced whole.
struct configLock {
    platform::ConfigFileLock held;
};
// Waits at most `patience` for the lock: nothing when another run held it all that while
// (lockTimeoutText tells of it), an error at once when it cannot be had for another reason.
Result<std::optional<configLock>> lockConfig(std::chrono::milliseconds patience);
// The lock when it is free right now; nothing when another run holds it.
Result<std::optional<configLock>> tryLockConfig();
// "could not lock DIR within Ns — another nimbrel-link is still using the configuration".
std::string lockTimeoutText(std::chrono::milliseconds patience);

// An error when a locked save could not be made: the directory cannot be made or written
// in, its lock cannot be taken, or a directory stands where the temporary file goes. Checked
// before a step that cannot be undone, such as spending an enrolment code.
Status checkSavable();

// The largest configuration file that is read; anything bigger is damaged or not ours.
inline constexpr size_t maxConfigBytes = 64u << 20;

// The exact bytes save writes for a config.
std::string encodeConfig(const config& c);

} // namespace nimbrel
