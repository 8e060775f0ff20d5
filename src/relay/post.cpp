// SPDX-License-Identifier: Apache-2.0
// One HTTP exchange with the relay.

#include "relay/post.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "relay/trust.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view unreachable = "could not reach the relay: ";
constexpr long timeLimitMs = 10000;
constexpr long maxRedirects = 10;

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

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
    bool HandleClean = false; // Handle's last transfer succeeded, so it may serve again
    std::mutex Busy;
    std::optional<Error> Failure; // why the client could not be set up
    std::atomic<size_t> Keep{5};  // idle connections kept, libcurl's default at least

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
    HandleClean = Handle != nullptr;
}

// Made on first use: commands that never post never load the TLS library's state.
httpClient& client() {
    static httpClient c;
    return c;
}

// Puts the process's store of trusted authorities in a new TLS context.
CURLcode useAuthorities(CURL*, void* context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Leaves the verification of a new TLS context to the system; `deadline` is the post's.
CURLcode useSystem(CURL*, void* context, void* deadline) {
    useSystemVerification(static_cast<SSL_CTX*>(context),
                          static_cast<const std::chrono::steady_clock::time_point*>(deadline));
    return CURLE_OK;
}

// What one transfer has seen so far.
struct exchange {
    CURL* Handle = nullptr;
    std::string_view Upload;   // the request body
    size_t Uploaded = 0;       // how much of it libcurl has taken
    std::string Body;
    std::string Location;      // the final answer's Location header, as sent
    bool Capped = false;       // the body reached maxAnswer and the rest was refused
    bool StatusLine = false;   // an answer's status line has arrived
    bool FinalHeaders = false; // a final (not 1xx) answer's status and headers are complete
    bool Redirected = false;   // a 3xx with a Location: the body is not read
};

// The request body, handed to libcurl piece by piece. There is no way back: libcurl silently
// sends a request again on a new connection when a reused one closed without answering,
// and the relay may have taken the first one. Without a seek callback libcurl cannot rewind
// the body, so that second send fails instead of putting the alert on the phone twice.
size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
    auto& x = *static_cast<exchange*>(user);
    const size_t n = std::min(size * count, x.Upload.size() - x.Uploaded);
    std::copy_n(x.Upload.data() + x.Uploaded, n, buffer);
    x.Uploaded += n;
    return n;
}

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

// The value of header `name` (lower case, with its colon) in `line`, blanks trimmed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                              value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// Marks the end of the final answer's headers; a body read failure counts only after it.
// A redirect ends the transfer right there: where it leads is all that is wanted of it, so
// its body, however large, short or slow, is never waited for.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<exchange*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        x.StatusLine = true;
        x.FinalHeaders = false;
        x.Body.clear();
        x.Location.clear();
        x.Capped = false;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(x.Handle, CURLINFO_RESPONSE_CODE, &status);
        x.FinalHeaders = status >= 200;
        if (status >= 300 && status < 400 && !x.Location.empty()) {
            x.Redirected = true;
            return 0;
        }
    } else if (auto location = headerValue(line, "location:"); location && x.Location.empty()) {
        x.Location = *location;
    }
    return n;
}

// Where a redirect leads: its Location made absolute against the URL that answered, or the
// Location as sent when that cannot be done.
std::string redirectTarget(const std::string& from, const std::string& location) {
    struct UrlCleanup {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    char* resolved = nullptr;
    if (!url || location.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
        return location;
    std::string out = resolved;
    curl_free(resolved);
    return out;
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

bool appendHeader(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release(); // grown is the same list with one more line
    list.reset(grown);
    return true;
}

} // namespace

Status relayInit() {
    const httpClient& c = client();
    if (c.Failure) return failure(*c.Failure);
    return {};
}

void keepConnections(size_t relays) {
    client().Keep = std::max<size_t>(relays, 5);
}

bool signsInToProxy(std::string_view proxy) {
    return platform::proxySignIn && !proxy.empty() && withoutUserinfo(proxy) == proxy;
}

Status checkHeaderValue(std::string_view name, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return failure(wrap(unreachable, fail("invalid value for the " + std::string(name) +
                                              " header: it holds a line break or NUL")));
    return {};
}

Result<std::string> post(const std::string& url, std::string_view body,
                         const std::string& contentType, const std::string& token) {
    auto target = checkRelayUrl(url);
    if (!target) return failure(target.error());
    if (auto ok = checkHeaderValue("Content-Type", contentType); !ok) return failure(ok.error());
    if (auto ok = checkHeaderValue("Authorization", token); !ok) return failure(ok.error());
    httpClient& c = client();
    if (c.Failure) return failure(wrap(unreachable, *c.Failure));
    std::unique_lock<std::mutex> turn(c.Busy, std::try_to_lock);
    Easy own; // only when another thread has the shared handle
    CURL* handle = nullptr;
    // A transfer that failed may leave its handle in a state that curl_easy_reset does not
    // clear: after a reused connection closed unanswered and a new one was refused, libcurl
    // still wants to rewind the body, and the handle's next transfer (to another relay) fails
    // unsent. So a handle is used again only after a transfer that succeeded; otherwise a new
    // one takes its place. Connections, DNS answers and TLS sessions live in the share and stay.
    const auto freshHandle = [&]() -> CURL* {
        if (turn.owns_lock()) {
            if (c.Handle) curl_easy_cleanup(c.Handle);
            c.Handle = newHandle(c.Share).release();
            return c.Handle;
        }
        own = newHandle(c.Share);
        return own.get();
    };
    if (turn.owns_lock() && c.Handle && c.HandleClean) {
        handle = c.Handle;
        curl_easy_reset(handle); // options only: connections and caches stay
    } else {
        handle = freshHandle();
    }
    if (!handle) return failure(wrap(unreachable, fail("out of memory")));
    HeaderList headers;
    // An empty type is sent as an empty header rather than libcurl's form default.
    bool listed = appendHeader(headers, contentType.empty() ? std::string("Content-Type;")
                                                            : "Content-Type: " + contentType);
    if (!token.empty()) listed = listed && appendHeader(headers, "Authorization: Bearer " + token);
    listed = listed && appendHeader(headers, "Expect:"); // no wait for 100-continue
    if (!listed) return failure(wrap(unreachable, fail("out of memory")));

    const proxyVariables proxyVars = proxyEnvironment();
    const trustStore trust = systemTrustStore();
    // Where the system keeps its authorities in a store of its own, the system itself checks
    // the certificates when neither variable names a file or a directory.
    const bool useSystemStore =
        platform::systemCertificateStore && trust.File.empty() && trust.Dir.empty();
    // The authorities are read here, by our own bounded reads, rather than by the TLS
    // library, which would wait for ever on a FIFO named like a certificate.
    X509_STORE* authorities = nullptr;
    if (!useSystemStore) {
        auto made = trustedAuthorities(trust);
        if (!made) return failure(made.error());
        authorities = *made;
    }

    std::array<char, CURL_ERROR_SIZE> errors{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
    std::string current = url;
    for (long redirects = 0;; ++redirects) {
        const proxyChoice proxy = chooseProxy(*target, proxyVars);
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
        // Read through onUpload, with its length declared up front (no chunks).
        x.Upload = body;
        o.set(CURLOPT_READFUNCTION, onUpload);
        o.set(CURLOPT_READDATA, &x);
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // One connection kept for each relay of the run, so that posts in link order to
        // alternating relays still cost one handshake per relay.
        o.set(CURLOPT_MAXCONNECTS, static_cast<long>(c.Keep));
        o.set(CURLOPT_HTTPHEADER, headers.get());
        o.set(CURLOPT_USERAGENT, "nimbrel-link/1.0.0");
        o.set(CURLOPT_ACCEPT_ENCODING, "");
        // The environment lookup of libcurl gets the case rules and loopback wrong: "" turns
        // it off when no proxy applies.
        o.set(CURLOPT_PROXY, proxy.Proxy.c_str());
        o.set(CURLOPT_NOPROXY, proxy.NoProxy.c_str());
        if (signsInToProxy(proxy.Proxy)) {
            // More than one method: libcurl waits for the proxy's 407 to pick one, so a proxy
            // that asks for nothing is sent nothing. ":" is the signed-in user.
            o.set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
            o.set(CURLOPT_PROXYUSERPWD, ":");
        }
        // The tunnel's "200 Connection established" must not look like the relay's answer.
        o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Null leaves out libcurl's own default as well.
        o.set(CURLOPT_CAINFO, nullptr);
        o.set(CURLOPT_PROXY_CAINFO, nullptr);
        o.set(CURLOPT_CAPATH, nullptr);
        o.set(CURLOPT_PROXY_CAPATH, nullptr);
        // Every handshake, the relay's and an HTTPS proxy's, verifies against that store.
        if (authorities) {
            o.set(CURLOPT_SSL_CTX_FUNCTION, useAuthorities);
            o.set(CURLOPT_SSL_CTX_DATA, authorities);
        } else if (useSystemStore) {
            o.set(CURLOPT_SSL_CTX_FUNCTION, useSystem);
            o.set(CURLOPT_SSL_CTX_DATA, &deadline);
        }
        o.set(CURLOPT_WRITEFUNCTION, onBody);
        o.set(CURLOPT_WRITEDATA, &x);
        o.set(CURLOPT_HEADERFUNCTION, onHeader);
        o.set(CURLOPT_HEADERDATA, &x);
        if (o.Code != CURLE_OK) return failure(clientError(o.Code, errors.data(), {proxy.Proxy}));

        if (turn.owns_lock()) c.HandleClean = false;
        const CURLcode done = curl_easy_perform(handle);
        if (turn.owns_lock()) c.HandleClean = done == CURLE_OK;
        // libcurl reports a header line too long to hold as running out of memory.
        if (done == CURLE_OUT_OF_MEMORY && x.StatusLine && !x.FinalHeaders)
            return failure(wrap(unreachable, fail("the relay's answer headers were too large")));
        // A reused connection that closed without an answer, where libcurl would have sent
        // the body again (onUpload keeps it from that): the relay may have taken the alert,
        // but will not take it twice. Told as a fresh connection's empty answer is told.
        if (done == CURLE_SEND_FAIL_REWIND || (done == CURLE_GOT_NOTHING && !errors[0]))
            return failure(wrap(unreachable, fail("Empty reply from server")));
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
        if (x.Redirected) {
            const std::string location = redirectTarget(current, x.Location);
            if (!redirectAllowed(status, current, location))
                return failure(wrap(unreachable, fail("it redirected to another address (" +
                                                      printable(withoutUserinfo(location)) + ")")));
            if (redirects == maxRedirects)
                return failure(wrap(unreachable, fail("Maximum (" + std::to_string(maxRedirects) +
                                                      ") redirects followed")));
            // Checked like the first URL before anything goes there.
            auto next = checkRelayUrl(location);
            if (!next) return failure(next.error());
            current = location;
            target = std::move(next);
            // The redirect's transfer was ended at its headers, which counts as a failure.
            if (done != CURLE_OK && !(handle = freshHandle()))
                return failure(wrap(unreachable, fail("out of memory")));
            continue;
        }
        if (status < 300) return std::move(x.Body);
        return failure(relayFailureText(status, x.Body));
    }
}

} // namespace nimbrel
