// SPDX-License-Identifier: Apache-2.0
// One HTTP exchange with the relay.

#include "relay/post.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace nimbrel {

const std::map<std::string, std::string, std::less<>> relayErrors = {
    {"too_many_replies",
     "that phone has taken 200 alerts in the last hour \u2014 collapse repeats before sending"},
    {"inbox_full", "that phone's board is full \u2014 it has not been opened in a long time"},
    {"reply_too_large", "too large (64 KB): send a summary and a link, not the log"},
    {"bad_token", "this machine was revoked from that phone \u2014 enrol it again"},
    {"bad_code", "that code is wrong, already used, or expired (they last half an hour)"},
    {"too_many_links", "that phone has as many servers as it allows"},
    {"too_many_attempts", "too many enrolment attempts from this machine \u2014 wait a while"},
    {"too_many_codes", "that phone has made too many codes in the last hour"},
};

namespace {

constexpr std::string_view unreachable = "could not reach the relay: ";
constexpr long timeLimitMs = 10000;
constexpr long maxRedirects = 10;
// Loopback is never sent through a proxy.
constexpr std::string_view loopback = "localhost,127.0.0.0/8,::1";

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

std::string environmentValue(const char* name) {
    return platform::environment(name).value_or("");
}

// The locks let posts run on several threads.
std::array<std::mutex, CURL_LOCK_DATA_LAST> cacheLocks;

void lockCache(CURL*, curl_lock_data data, curl_lock_access, void*) {
    cacheLocks[data].lock();
}
void unlockCache(CURL*, curl_lock_data data, void*) {
    cacheLocks[data].unlock();
}

// The HTTP client of the process. Posts take turns with Handle: a transfer handle keeps
// what libcurl learnt on it, such as a certificate file already read, for the next
// handshake. A post that finds it busy (another thread's) uses a handle of its own.
struct httpClient {
    bool Started = false; // libcurl's global state is set up
    CURLSH* Share = nullptr;
    CURL* Handle = nullptr;
    std::mutex Busy;
    std::optional<Error> Failure; // why the client could not be set up
    std::string PlainCaFile;      // SSL_CERT_FILE as last found a plain file; under Busy

    httpClient();
    httpClient(const httpClient&) = delete;
    httpClient& operator=(const httpClient&) = delete;
    ~httpClient() {
        if (Handle) curl_easy_cleanup(Handle);
        if (Share) curl_share_cleanup(Share);
        if (Started) curl_global_cleanup();
    }
};

Error clientSetupError(std::string_view why) {
    return fail("could not set up the HTTP client: " + std::string(why));
}

// A transfer handle that uses the shared cache.
Easy newHandle(CURLSH* share) {
    Easy handle(curl_easy_init());
    if (handle && curl_easy_setopt(handle.get(), CURLOPT_SHARE, share) != CURLE_OK)
        handle.reset();
    return handle;
}

// The TLS library registers its own clean-up at exit while this runs, so that it runs
// after the destructor: the handle's connections still need the library when they close.
httpClient::httpClient() {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        Failure = clientSetupError(curl_easy_strerror(code));
        return;
    }
    Started = true;
    Share = curl_share_init();
    if (!Share) {
        Failure = clientSetupError("out of memory");
        return;
    }
    CURLSHcode code = CURLSHE_OK;
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (code == CURLSHE_OK) code = curl_share_setopt(Share, CURLSHOPT_SHARE, data);
    if (code == CURLSHE_OK) code = curl_share_setopt(Share, CURLSHOPT_LOCKFUNC, lockCache);
    if (code == CURLSHE_OK) code = curl_share_setopt(Share, CURLSHOPT_UNLOCKFUNC, unlockCache);
    if (code != CURLSHE_OK) {
        Failure = clientSetupError(curl_share_strerror(code));
        return;
    }
    Handle = newHandle(Share).release();
    if (!Handle) Failure = clientSetupError("out of memory");
}

// Made on first use: commands that never post never load the TLS library's state.
httpClient& client() {
    static httpClient c;
    return c;
}

// Whether OpenSSL's default directory holds hash links; asked once per process.
bool defaultDirHashed() {
    static const bool hashed = platform::holdsCertificateHashLinks(X509_get_default_cert_dir());
    return hashed;
}

trustStore systemTrustStore() {
    const std::string file = environmentValue("SSL_CERT_FILE");
    const std::string dir = environmentValue("SSL_CERT_DIR");
    // A system that keeps its authorities in a store of its own has no default file or
    // directory: OpenSSL's built-in paths would name places that do not exist there.
    if (platform::systemCertificateStore) return chooseTrustStore(file, dir, {}, false);
    // The directory is looked at only when its answer can matter.
    const bool hashed = dir.empty() && defaultDirHashed();
    return chooseTrustStore(file, dir, {X509_get_default_cert_file(), X509_get_default_cert_dir()},
                            hashed);
}

const char* orNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme as URL syntax defines it (a letter, then letters, digits, "+", "-" or ".",
// then ":"), or "" when the text does not start with one. A text without a scheme is not a
// URL the parser can say more about, so it counts as a missing scheme, not a parse error.
std::string_view schemeOf(std::string_view url) {
    if (url.empty() || !isAlpha(url[0])) return {};
    for (size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') return url.substr(0, i);
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

// Splits on commas, trimming blanks; empty entries are dropped.
std::string noProxyEntries(std::string_view list, bool& everything) {
    std::string out;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = list.substr(at, end - at);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        // libcurl wants IPv6 addresses without brackets.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry == "*") everything = true;
        if (!entry.empty()) {
            out += ',';
            out += entry;
        }
        at = end + 1;
    }
    return out;
}

// What one transfer has seen so far.
struct exchange {
    CURL* Handle = nullptr;
    std::string Body;
    bool Capped = false;       // the body reached maxAnswer and the rest was refused
    bool StatusLine = false;   // an answer's status line has arrived
    bool FinalHeaders = false; // a final (not 1xx) answer's status and headers are complete
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<exchange*>(user);
    const size_t n = size * count;
    const size_t room = maxAnswer - x.Body.size();
    if (n > room) {
        x.Body.append(data, room);
        x.Capped = true;
        return 0; // ends the transfer; the capped body is the answer
    }
    x.Body.append(data, n);
    return n;
}

// Marks the end of the final answer's headers; a body read failure counts only after it.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<exchange*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        x.StatusLine = true;
        x.FinalHeaders = false;
        x.Body.clear();
        x.Capped = false;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(x.Handle, CURLINFO_RESPONSE_CODE, &status);
        x.FinalHeaders = status >= 200;
    }
    return n;
}

// Sets options until one fails; the first failure is kept.
struct options {
    CURL* Handle;
    CURLcode Code = CURLE_OK;

    template <typename T> void set(CURLoption option, T value) {
        if (Code == CURLE_OK) Code = curl_easy_setopt(Handle, option, value);
    }
};

// The client's own words, with any credentials inside the URLs it quotes taken out.
Error clientError(CURLcode code, const char* buffer, std::initializer_list<std::string_view> urls) {
    std::string text = buffer[0] ? buffer : curl_easy_strerror(code);
    return wrap(unreachable, fail(printable(withoutUserinfoIn(text, urls))));
}

// A URL's parts as far as redirects care.
struct origin {
    std::string Scheme, Host, Port;
};

std::optional<origin> originOf(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
        std::string out = value;
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return origin{lowerAscii(*scheme), lowerAscii(*host), *port};
}

// Only the relay that holds the credential can take what we post, so a redirect is followed
// only when it keeps the method and the body (307, 308) and the same scheme, host and port;
// the one exception is a move from http to https on the same host.
bool mayFollow(long status, const std::string& from, const std::string& to) {
    if (status != 307 && status != 308) return false;
    const auto a = originOf(from);
    const auto b = originOf(to);
    if (!a || !b || a->Host != b->Host) return false;
    if (a->Scheme == b->Scheme) return a->Port == b->Port;
    return a->Scheme == "http" && b->Scheme == "https";
}

bool appendHeader(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release(); // grown is the same list with one more line
    list.reset(grown);
    return true;
}

} // namespace

std::string withoutUserinfo(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string withoutUserinfoIn(std::string_view text, std::initializer_list<std::string_view> urls) {
    std::string out(text);
    // The URLs we gave the client, wherever it quotes them whole.
    for (auto url : urls) {
        if (url.empty()) continue;
        const std::string clean = withoutUserinfo(url);
        if (clean == url) continue;
        for (size_t at = out.find(url); at != std::string::npos;
             at = out.find(url, at + clean.size()))
            out.replace(at, url.size(), clean);
    }
    // Then any other "scheme://user:password@" the text holds.
    for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
        const size_t start = at + 3;
        const size_t end = out.find_first_of("/?#'\" <>\t\r\n", start);
        const size_t sign =
            out.substr(start, end == std::string::npos ? std::string::npos : end - start)
                .rfind('@');
        if (sign != std::string::npos) out.erase(start, sign + 1);
    }
    return out;
}

std::string relayCallUrl(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

Status relayInit() {
    const httpClient& c = client();
    if (c.Failure) return failure(*c.Failure);
    return {};
}

trustStore chooseTrustStore(std::string_view fileVariable, std::string_view dirVariable,
                            const trustStore& defaults, bool defaultDirHashed) {
    trustStore chosen;
    if (!fileVariable.empty())
        chosen.File = fileVariable;
    else if (!defaultDirHashed || !dirVariable.empty())
        chosen.File = defaults.File;
    if (!dirVariable.empty())
        chosen.Dir = dirVariable;
    else if (defaultDirHashed)
        chosen.Dir = defaults.Dir;
    return chosen;
}

std::string relayOrigin(const std::string& url) {
    const auto o = originOf(url);
    if (!o) return url;
    return o->Scheme + "://" + o->Host + ":" + o->Port;
}

std::string relayFailureText(long status, std::string_view body) {
    std::string code;
    if (auto fault = json::decode<relayFault>(body)) code = std::move(fault->Error);
    if (auto known = relayErrors.find(code); known != relayErrors.end()) return known->second;
    std::string text = "the relay said " + std::to_string(status);
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O3 reports an impossible overlap in std::string's inlined copy when a
// literal is put in front of a string (a known -Wrestrict false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (!code.empty()) text += " " + printable(code);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return text;
}

Result<std::string> relayUrlScheme(const std::string& url) {
    const std::string scheme = lowerAscii(schemeOf(url));
    if (scheme != "http" && scheme != "https")
        return failure(wrap(unreachable, fail("unsupported protocol scheme " + quote(scheme))));
    // libcurl would see only the part before a NUL.
    if (url.find('\0') != std::string::npos)
        return failure("parse " + quote(withoutUserinfo(url)) + ": " +
                       curl_url_strerror(CURLUE_MALFORMED_INPUT));
    UrlHandle parsed(curl_url());
    if (!parsed) return failure(wrap(unreachable, fail("out of memory")));
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0))
        return failure("parse " + quote(withoutUserinfo(url)) + ": " + curl_url_strerror(code));
    return scheme;
}

proxyVariables proxyEnvironment() {
    return {environmentValue("HTTPS_PROXY"), environmentValue("https_proxy"),
            environmentValue("HTTP_PROXY"),  environmentValue("http_proxy"),
            environmentValue("NO_PROXY"),    environmentValue("no_proxy")};
}

proxyChoice chooseProxy(std::string_view scheme, const proxyVariables& vars) {
    const auto either = [](const std::string& upper, const std::string& lower) {
        return upper.empty() ? lower : upper;
    };
    proxyChoice choice;
    choice.Proxy = scheme == "https" ? either(vars.HttpsUpper, vars.HttpsLower)
                                     : either(vars.HttpUpper, vars.HttpLower);
    bool everything = false;
    const std::string extra = noProxyEntries(either(vars.NoUpper, vars.NoLower), everything);
    // libcurl honours "*" only as the whole list.
    choice.NoProxy = everything ? "*" : std::string(loopback) + extra;
    return choice;
}

Status checkHeaderValue(std::string_view name, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return failure(wrap(unreachable, fail("invalid value for the " + std::string(name) +
                                              " header: it holds a line break or NUL")));
    return {};
}

Result<std::string> post(const std::string& url, std::string_view body,
                         const std::string& contentType, const std::string& token) {
    auto scheme = relayUrlScheme(url);
    if (!scheme) return failure(scheme.error());
    if (auto ok = checkHeaderValue("Content-Type", contentType); !ok) return failure(ok.error());
    if (auto ok = checkHeaderValue("Authorization", token); !ok) return failure(ok.error());
    httpClient& c = client();
    if (c.Failure) return failure(wrap(unreachable, *c.Failure));
    std::unique_lock<std::mutex> turn(c.Busy, std::try_to_lock);
    Easy own; // only when another thread has the shared handle
    CURL* handle = c.Handle;
    if (turn.owns_lock()) {
        curl_easy_reset(handle); // options only: connections and caches stay
    } else {
        own = newHandle(c.Share);
        handle = own.get();
        if (!handle) return failure(wrap(unreachable, fail("out of memory")));
    }
    HeaderList headers;
    // An empty type is sent as an empty header rather than libcurl's form default.
    bool listed = appendHeader(headers, contentType.empty() ? std::string("Content-Type;")
                                                            : "Content-Type: " + contentType);
    if (!token.empty()) listed = listed && appendHeader(headers, "Authorization: Bearer " + token);
    listed = listed && appendHeader(headers, "Expect:"); // no wait for 100-continue
    if (!listed) return failure(wrap(unreachable, fail("out of memory")));

    const proxyVariables proxyVars = proxyEnvironment();
    const trustStore trust = systemTrustStore();
    // Where the system keeps its authorities in a store of its own, that store is trusted
    // when neither variable names a file or a directory.
    const bool useSystemStore =
        platform::systemCertificateStore && trust.File.empty() && trust.Dir.empty();
    // The TLS library would wait for ever on a FIFO, or read a device without end. Looked
    // at once per process for each name: the posts of a run all name the same file.
    if (const std::string caFile = environmentValue("SSL_CERT_FILE");
        !caFile.empty() && !(turn.owns_lock() && caFile == c.PlainCaFile)) {
        if (auto plain = platform::checkNotSpecialFile(caFile); !plain)
            return failure(wrap(unreachable, fail("SSL_CERT_FILE: " + plain.error().text)));
        if (turn.owns_lock()) c.PlainCaFile = caFile;
    }

    std::array<char, CURL_ERROR_SIZE> errors{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
    std::string current = url;
    for (long redirects = 0;; ++redirects) {
        const proxyChoice proxy = chooseProxy(lowerAscii(schemeOf(current)), proxyVars);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        exchange x;
        x.Handle = handle;
        errors[0] = '\0';
        options o{handle};
        o.set(CURLOPT_ERRORBUFFER, errors.data());
        o.set(CURLOPT_NOSIGNAL, 1L);
        o.set(CURLOPT_URL, current.c_str());
        o.set(CURLOPT_PATH_AS_IS, 1L);
        o.set(CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, one by one, so that each can be judged first.
        o.set(CURLOPT_FOLLOWLOCATION, 0L);
        // The whole exchange, redirects included, has one time limit.
        o.set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
        o.set(CURLOPT_POST, 1L);
        // Never null: a null body makes libcurl read the body from standard input.
        o.set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        o.set(CURLOPT_HTTPHEADER, headers.get());
        o.set(CURLOPT_USERAGENT, "nimbrel-link/1.0.0");
        o.set(CURLOPT_ACCEPT_ENCODING, "");
        // The environment lookup of libcurl gets the case rules and loopback wrong: "" turns
        // it off when no proxy applies.
        o.set(CURLOPT_PROXY, proxy.Proxy.c_str());
        o.set(CURLOPT_NOPROXY, proxy.NoProxy.c_str());
        // The tunnel's "200 Connection established" must not look like the relay's answer.
        o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Null leaves out libcurl's own default as well.
        if (useSystemStore) {
            o.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
            o.set(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
        }
        o.set(CURLOPT_CAINFO, orNull(trust.File));
        o.set(CURLOPT_PROXY_CAINFO, orNull(trust.File));
        o.set(CURLOPT_CAPATH, orNull(trust.Dir));
        o.set(CURLOPT_PROXY_CAPATH, orNull(trust.Dir));
        o.set(CURLOPT_WRITEFUNCTION, onBody);
        o.set(CURLOPT_WRITEDATA, &x);
        o.set(CURLOPT_HEADERFUNCTION, onHeader);
        o.set(CURLOPT_HEADERDATA, &x);
        if (o.Code != CURLE_OK) return failure(clientError(o.Code, errors.data(), {proxy.Proxy}));

        const CURLcode done = curl_easy_perform(handle);
        // libcurl reports a header line too long to hold as running out of memory.
        if (done == CURLE_OUT_OF_MEMORY && x.StatusLine && !x.FinalHeaders)
            return failure(wrap(unreachable, fail("the relay's answer headers were too large")));
        // Once the final headers are in, a failure while reading the body (time-out, early
        // close, the size cap) leaves the bytes read so far as the body.
        if (done != CURLE_OK && !x.FinalHeaders)
            return failure(clientError(done, errors.data(), {proxy.Proxy, current}));
        // libcurl takes a close right after the status line for a complete, empty answer.
        if (!x.FinalHeaders)
            return failure(
                wrap(unreachable, fail("the connection closed inside the answer's headers")));
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (status >= 300 && status < 400 && location) {
            const std::string target = location;
            if (!mayFollow(status, current, target))
                return failure(wrap(unreachable, fail("it redirected to another address (" +
                                                      printable(withoutUserinfo(target)) + ")")));
            if (redirects == maxRedirects)
                return failure(wrap(unreachable, fail("Maximum (" + std::to_string(maxRedirects) +
                                                      ") redirects followed")));
            current = target;
            continue;
        }
        if (status < 300) return std::move(x.Body);
        return failure(relayFailureText(status, x.Body));
    }
}

} // namespace nimbrel
