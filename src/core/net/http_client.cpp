#include "net/http_client.hpp"

#include <errno.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "net/curl_api.hpp"
#include "net/trust_store.hpp"
#include "net/url.hpp"
#include "util/descriptors.hpp"
#include "util/env.hpp"
#include "util/fork_handlers.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/wipe.hpp"

namespace asio = boost::asio;

namespace kiv {
namespace {

// Set once, by the worker's constructor, before any transfer exists.
const net::CurlApi* curl_ = nullptr;

using TransferResult = Result<HttpResponse, HttpError>;
using Completion = asio::any_completion_handler<void(TransferResult)>;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// An answer larger than this (discovery documents and token responses are a few KiB) is cut off:
// a hostile server must not be able to fill the process's memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

constexpr long kCaCacheSeconds = 24 * 60 * 60;

// Appends, growing the buffer by hand so that no copy of the contents is left behind in freed
// memory.
void append_wiping(std::string& s, std::string_view more) {
    if (s.size() + more.size() > s.capacity()) {
        std::string grown;
        grown.reserve(std::max(s.capacity() * 2, s.size() + more.size()));
        grown = s;
        wipe(s);
        s.swap(grown);
    }
    s.append(more);
}

// One request in flight. Owned by the caller until submitted, then by the transfer thread, then
// by the completion posted to the caller's executor.
struct Transfer {
    ~Transfer() {
        if (easy) curl_->easy_cleanup(easy);
        if (header_list) {
            // The list holds libcurl's copies of the header lines, the Authorization line
            // included.
            for (curl_slist* l = header_list; l != nullptr; l = l->next) {
                wipe_bytes(l->data, ::strlen(l->data));
            }
            curl_->slist_free_all(header_list);
        }
        wipe(body);
    }

    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;  // the normalised request URL
    std::string body;
    HttpResponse response;
    bool follow = false;                  // redirects are followed
    bool is_post = false;                 // a POST (libcurl's POSTFIELDS, no custom method)
    bool body_pending = false;            // the body would be sent again on a followed redirect
    std::optional<std::string> location;  // the current header block's Location
    bool refused_redirect = false;        // a redirect would have carried the body elsewhere
    bool malformed = false;               // a status line that is not one
    bool body_too_large = false;          // the body went past kMaxBodyBytes
    bool block_start = true;              // the next header line begins a header block
    bool headers_done = false;            // a final (not followed) response's headers have arrived
    char errbuf[CURL_ERROR_SIZE] = {};
    // Emplaced, never assigned: move assignment of any_completion_handler recurses in Boost 1.81.
    std::optional<Completion> handler;
    asio::any_io_executor executor;  // tracks work until the completion has run
    // The certificates this request trusts, handed to each of its handshakes (a proxy's
    // included); null when they could not be read.
    net::SharedX509Store trust;
    net::SetCertStore set_cert_store = nullptr;
    net::TrustLocations trust_from;  // where `trust` was read from
    long timeout_ms = 0;
    bool proxied = false;  // libcurl takes a proxy from the environment for this URL
};

// Scheme, host and port (the scheme's default when none is given) as libcurl reads them; none
// when libcurl cannot read the URL.
struct Origin {
    std::string scheme, host, port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(CURLU* u) {
    Origin o;
    const std::pair<CURLUPart, std::string*> parts[] = {
        {CURLUPART_SCHEME, &o.scheme}, {CURLUPART_HOST, &o.host}, {CURLUPART_PORT, &o.port}};
    for (const auto& [part, out] : parts) {
        char* text = nullptr;
        if (curl_->url_get(u, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
        *out = ascii_lower(text);
        curl_->free(text);
    }
    return o;
}

// Whether a Location resolves, the way libcurl resolves it when it follows a redirect, to the
// origin of base. Relative references keep the origin of whatever same-origin URL they are
// resolved against, so the request's own URL serves as base for every hop.
bool same_origin(const std::string& base, const std::string& location) {
    CURLU* u = curl_->url();
    if (u == nullptr) return false;
    std::optional<Origin> from, to;
    if (curl_->url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
        from = origin_of(u);
        // The flags of libcurl's own redirect following.
        if (curl_->url_set(u, CURLUPART_URL, location.c_str(),
                           CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK) {
            to = origin_of(u);
        }
    }
    curl_->url_cleanup(u);
    return from && to && *from == *to;
}

// The code of a status line "HTTP/<version> <three digits>[ <reason>]"; none for anything else
// (libcurl itself reads some malformed lines, such as "HTTP/. 2222222200", as a 200).
std::optional<int> status_code(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        code = code * 10 + (line[i] - '0');
    }
    const std::string_view rest = line.substr(sp + 4);
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\r' && rest[0] != '\n') return std::nullopt;
    return code;
}

// libcurl hands over every line of every header block: the status line first, then the header
// lines, then an empty line; 1xx answers and followed redirects each have a block of their own,
// and trailers may follow the last. A line is a status line only at the start of a block, and the
// status is the one libcurl parsed from it: a later line that looks like a status line ("HTTP/1.1
// 200: ok") is an ordinary header.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (t->headers_done) return size * count;  // trailers: not part of the response's headers
    if (t->block_start) {
        // A new response begins (after a 1xx or a redirect): only the last one is kept.
        t->block_start = false;
        t->response.headers.clear();
        t->location.reset();
        const std::optional<int> status = status_code(line);
        if (!status) {
            t->malformed = true;
            return 0;  // ends the transfer
        }
        t->response.status = *status;
    } else if (trim(line).empty()) {
        t->block_start = true;
        const int s = t->response.status;
        // libcurl follows a Location of any 3xx answer, 304 included.
        const bool followed = t->follow && s >= 300 && s < 400 && t->location;
        if (followed && t->body_pending) {
            // libcurl turns a POST into a GET on 301, 302 and 303 and sends the body again on
            // every other redirect: that may go only where the body was meant to go.
            const bool keeps_body = !(t->is_post && (s == 301 || s == 302 || s == 303));
            if (!keeps_body) {
                t->body_pending = false;
            } else if (!same_origin(t->url, *t->location)) {
                t->refused_redirect = true;
                return 0;  // ends the transfer before the redirect is followed
            }
        }
        if (s >= 200 && !followed) t->headers_done = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        // libcurl follows the first Location of a block.
        if (equals_ignoring_ascii_case(name, "location") && !t->location) {
            t->location.emplace(value);
        }
        t->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string& body = t->response.body;
    if (n > kMaxBodyBytes - body.size()) {
        t->body_too_large = true;
        return 0;  // ends the transfer
    }
    append_wiping(body, std::string_view(data, n));
    return n;
}

// libcurl's own socket() call leaves the descriptor inheritable: a browser or credential command
// started meanwhile would keep the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The sockets that curl_multi_init opens for curl_multi_wakeup are inheritable too and cannot be
// reached through the API: mark whatever sockets appeared while it ran. (A socket another thread
// opened at the same moment may be marked as well; the product's own are close-on-exec anyway.)
// libcurl's SSL context callback: runs on the transfer thread, after libcurl has set up the
// (empty) store of its own, before each handshake.
CURLcode install_trust_store(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->trust) return CURLE_SSL_CACERT_BADFILE;
    t->set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), t->trust.get());
    return CURLE_OK;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (equals_ignoring_ascii_case(n, name)) return true;
    }
    return false;
}

// The URL to name in errors and in the response: the request's, or where redirects led.
std::string final_url(Transfer& t) {
    long redirects = 0;
    curl_->easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    char* effective = nullptr;
    curl_->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (redirects == 0 || effective == nullptr) return t.url;
    auto parsed = Url::parse(effective);
    return parsed ? parsed->text() : std::string(effective);
}

// Whether libcurl takes a proxy from the environment for this URL, by its own rules: http_proxy
// only in lower case, https_proxy or HTTPS_PROXY, then all_proxy or ALL_PROXY, unless no_proxy
// (or NO_PROXY) is "*" or names the host or a domain above it.
bool proxy_from_environment(const std::string& url) {
    const auto parsed = Url::parse(url);
    if (!parsed || !parsed->host()) return false;
    auto set = [](const char* name) {
        const std::optional<std::string> value = env_text(name);
        return value && !value->empty() ? value : std::nullopt;
    };
    std::optional<std::string> proxy =
        parsed->scheme() == "https" ? (set("https_proxy") ? set("https_proxy") : set("HTTPS_PROXY"))
                                    : set("http_proxy");
    if (!proxy) proxy = set("all_proxy") ? set("all_proxy") : set("ALL_PROXY");
    if (!proxy) return false;
    const std::optional<std::string> no_proxy = set("no_proxy") ? set("no_proxy") : set("NO_PROXY");
    if (!no_proxy) return true;
    std::string host = ascii_lower(*parsed->host());
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string_view rest = *no_proxy;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry == "*") return false;
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        const std::string name = ascii_lower(entry);
        if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                             host[host.size() - name.size() - 1] == '.')) {
            return false;
        }
    }
    return true;
}

// Why a transfer that got no response failed, in words a user can act on, followed by
// libcurl's own account (which names hosts and ports, never the request's headers or body).
ErrorCause transport_cause(Transfer& t, CURLcode code, const std::string& detail) {
    using Kind = ErrorCause::Kind;
    const bool proxied = t.proxied;
    auto cause = [&](Kind kind, std::string summary) {
        return ErrorCause{kind, std::move(summary) + ": " + server_text(detail), nullptr};
    };
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: {
            const long seconds = t.timeout_ms / 1000;
            std::string limit = t.timeout_ms % 1000 == 0 ? std::to_string(seconds) + " s"
                                                         : std::to_string(t.timeout_ms) + " ms";
            return cause(Kind::Timeout, "timed out after " + limit);
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            return cause(Kind::Network, "name not resolved");
        case CURLE_COULDNT_RESOLVE_PROXY:
            return cause(Kind::Network, "proxy name not resolved");
        case CURLE_COULDNT_CONNECT: {
            long os_error = 0;
            curl_->easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
            if (proxied) {
                return cause(os_error == ECONNREFUSED ? Kind::Refused : Kind::Network,
                             os_error == ECONNREFUSED ? "proxy refused the connection"
                                                      : "proxy not reachable");
            }
            if (os_error == ECONNREFUSED) return cause(Kind::Refused, "connection refused");
            return cause(Kind::Network, os_error != 0
                                            ? "connection failed (" +
                                                  os_error_text(static_cast<int>(os_error)) + ")"
                                            : "connection failed");
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            long server = X509_V_OK, proxy = X509_V_OK;
            curl_->easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &server);
            curl_->easy_getinfo(t.easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy);
            const bool by_proxy = server == X509_V_OK && proxy != X509_V_OK;
            const long result = by_proxy ? proxy : server;
            std::string summary =
                by_proxy ? "proxy certificate not trusted" : "server certificate not trusted";
            if (result != X509_V_OK) {
                summary += " (" + std::string(X509_verify_cert_error_string(result)) + ")";
            }
            return cause(Kind::Network, std::move(summary));
        }
        case CURLE_SSL_CACERT_BADFILE: {
            if (t.trust || t.trust_from.file.empty()) {
                return cause(Kind::Network, "trusted certificates not readable");
            }
            // The store we read ourselves: say which file failed and why.
            std::string why = "no certificates in it";
            if (::access(t.trust_from.file.c_str(), R_OK) != 0) why = os_error_text(errno);
            return ErrorCause{
                Kind::Network,
                "trusted certificates not readable: " + server_text(t.trust_from.file) + ": " + why,
                nullptr};
        }
        case CURLE_SSL_CONNECT_ERROR:
            return cause(Kind::Network, proxied ? "TLS handshake failed (through a proxy)"
                                                : "TLS handshake failed");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return cause(Kind::Network,
                         proxied ? "connection lost (through a proxy)" : "connection lost");
        default:
            return cause(Kind::Network, "transfer failed");
    }
}

TransferResult finish(Transfer& t, CURLcode code) {
    const std::string url = final_url(t);
    const std::string detail = t.errbuf[0] ? t.errbuf : curl_->easy_strerror(code);
    if (code == CURLE_OK) {
        t.response.url = url;
        return std::move(t.response);
    }
    long redirects = 0;
    curl_->easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (t.refused_redirect) {
        return err(HttpError(HttpError::Kind::Redirect, url,
                             "a redirect to another origin would send the request body there"));
    }
    if (code == CURLE_TOO_MANY_REDIRECTS ||
        (code == CURLE_UNSUPPORTED_PROTOCOL && (redirects > 0 || t.location))) {
        return err(HttpError(HttpError::Kind::Redirect, url, detail));
    }
    if (t.headers_done) {
        // The status and headers arrived; the body did not: a body error, reported once the
        // caller has looked at the status.
        HttpError e(HttpError::Kind::Body, url,
                    t.body_too_large ? "response body larger than 1 MiB" : detail);
        e.set_timeout(code == CURLE_OPERATION_TIMEDOUT);
        if (t.body_too_large) {
            e.set_cause(ErrorCause::Kind::Network, "response body larger than 1 MiB");
        } else {
            ErrorCause cause = transport_cause(t, code, detail);
            e.set_cause(cause.kind, std::move(cause.text));
        }
        t.response.url = url;
        t.response.body_error = std::move(e);
        return std::move(t.response);
    }
    HttpError e(HttpError::Kind::Request, url, t.malformed ? "malformed status line" : detail);
    e.set_timeout(code == CURLE_OPERATION_TIMEDOUT);
    if (t.malformed) {
        e.set_cause(ErrorCause::Kind::Network, "malformed status line in the answer");
    } else {
        ErrorCause cause = transport_cause(t, code, detail);
        e.set_cause(cause.kind, std::move(cause.text));
    }
    return err(std::move(e));
}

// Runs every transfer of the process on one multi handle.
class CurlWorker {
  public:
    // Made on first use and never destroyed, like the runtime whose threads call it: a thread
    // still sending while the process exits must not find the multi handle gone. A fork's child
    // has no transfer thread: it makes its own, and the parent's worker is leaked.
    static CurlWorker* instance() {
        CurlWorker* worker = current_.load(std::memory_order_acquire);
        if (worker == nullptr) {
            std::lock_guard hold(creation_);
            worker = current_.load(std::memory_order_relaxed);
            if (worker == nullptr) {
                static const bool fork_handlers = [] {
                    return install_fork_handlers(
                        ForkHandlerEntry::CurlWorker,
                        {[] { creation_.lock(); }, [] { creation_.unlock(); },
                         [] {
                             creation_.unlock();
                             current_.store(nullptr, std::memory_order_relaxed);
                             shut_down_ = false;
                         }});
                }();
                (void)fork_handlers;
                if (shut_down_) return nullptr;
                worker = new CurlWorker;
                current_.store(worker, std::memory_order_release);
            }
        }
        return worker->ok_ && !worker->stopping_.load(std::memory_order_acquire) ? worker : nullptr;
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(t));
        }
        curl_->multi_wakeup(multi_);
    }

    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancels_.push_back(id);
        }
        curl_->multi_wakeup(multi_);
    }

    std::uint64_t next_id() { return ++last_id_; }

    // Why instance() gave no worker, in the words of the loader or of libcurl where there are some.
    static std::string unavailable() {
        std::lock_guard hold(creation_);
        const CurlWorker* worker = current_.load(std::memory_order_acquire);
        if (worker != nullptr && !worker->failure_.empty()) return worker->failure_;
        return "the HTTP transfer thread could not be started";
    }

    // Ends the transfers in flight and the transfer thread, waiting at most `bound`; later
    // requests fail at once.
    static void shut_down(std::chrono::milliseconds bound) {
        CurlWorker* worker = nullptr;
        {
            std::lock_guard hold(creation_);
            shut_down_ = true;
            worker = current_.load(std::memory_order_acquire);
        }
        if (worker == nullptr || !worker->ok_) return;
        worker->stopping_.store(true, std::memory_order_release);
        curl_->multi_wakeup(worker->multi_);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!worker->stopped_.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    CurlWorker() {
        std::string why;
        curl_ = net::curl_api(&why);
        if (curl_ == nullptr) {
            failure_ = "libcurl could not be loaded: " + why;
            return;
        }
        if (curl_->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            failure_ = "curl_global_init failed";
            return;
        }
        const std::set<int> before = open_socket_descriptors();
        multi_ = curl_->multi_init();
        if (multi_ == nullptr) {
            failure_ = "curl_multi_init failed";
            return;
        }
        for (const int fd : open_socket_descriptors()) {
            if (!before.contains(fd)) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            failure_ = std::string("the HTTP transfer thread could not be started: ") + e.what();
            return;
        }
        ok_ = true;
    }

    void complete(std::unique_ptr<Transfer> t, TransferResult result) {
        curl_->multi_remove_handle(multi_, t->easy);
        curl_->easy_cleanup(t->easy);
        t->easy = nullptr;
        const asio::any_io_executor ex = t->executor;
        asio::post(ex, [t = std::move(t), result = std::move(result)]() mutable {
            // The operation is over: no further cancellation may reach it.
            asio::get_associated_cancellation_slot(*t->handler).clear();
            Completion handler(std::move(*t->handler));
            t.reset();
            std::move(handler)(std::move(result));
        });
    }

    void run() {
        std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
        while (true) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            std::vector<std::uint64_t> cancels;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(incoming_);
                cancels.swap(cancels_);
            }
            for (auto& t : incoming) {
                const std::uint64_t id = t->id;
                if (curl_->multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    HttpError e(HttpError::Kind::Request, t->url, "curl_multi_add_handle failed");
                    complete(std::move(t), err(std::move(e)));
                    continue;
                }
                active.emplace(id, std::move(t));
            }
            for (std::uint64_t id : cancels) {
                auto it = active.find(id);
                if (it == active.end()) continue;  // already finished
                auto t = std::move(it->second);
                active.erase(it);
                HttpError e(HttpError::Kind::Request, t->url, "abandoned by its caller");
                complete(std::move(t), err(std::move(e)));
            }
            if (stopping_.load(std::memory_order_acquire)) {
                // The process is exiting: every connection is closed now, on this thread,
                // before OpenSSL's own exit handler may free what a handshake would use.
                for (auto& [id, t] : active) {
                    HttpError e(HttpError::Kind::Request, t->url, "the process is exiting");
                    complete(std::move(t), err(std::move(e)));
                }
                stopped_.store(true, std::memory_order_release);
                return;
            }
            int running = 0;
            curl_->multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_->multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                const CURLcode code = msg->data.result;
                auto it = active.find(raw->id);
                auto t = std::move(it->second);
                active.erase(it);
                TransferResult result = finish(*t, code);
                complete(std::move(t), std::move(result));
            }
            curl_->multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    static inline std::atomic<CurlWorker*> current_{nullptr};
    static inline std::mutex creation_;
    static inline bool shut_down_ = false;  // under creation_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};

    bool ok_ = false;
    std::string failure_;  // set before the worker is published, when it is not ok_
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancels_;
    std::atomic<std::uint64_t> last_id_{0};
};

// Overwrites what a request may hold of a secret: its body and header values.
void wipe_request(HttpRequest& request) noexcept {
    if (request.body) wipe(*request.body);
    for (auto& [name, value] : request.headers) wipe(value);
}

Result<std::unique_ptr<Transfer>, HttpError> prepare(CurlWorker& worker, HttpRequest request,
                                                     const HttpClientOptions& options) {
    const ScopedWipe<HttpRequest, wipe_request> wipe_on_exit(request);
    auto url = Url::parse(request.url);
    if (!url) return err(HttpError(HttpError::Kind::Builder, std::nullopt, url.error().text));
    if (url->scheme() != "http" && url->scheme() != "https") {
        return err(HttpError(HttpError::Kind::Builder, url->text(), "URL scheme is not allowed"));
    }
    auto t = std::make_unique<Transfer>();
    t->id = worker.next_id();
    t->url = url->text();
    t->easy = curl_->easy_init();
    if (t->easy == nullptr) {
        return err(HttpError(HttpError::Kind::Builder, t->url, "curl_easy_init failed"));
    }
    CURL* e = t->easy;
    curl_->easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_->easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_->easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS: it may carry a token request's form or credentials.
    curl_->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_->easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_->easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    t->timeout_ms = static_cast<long>(options.timeout.count());
    curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS, t->timeout_ms);
    // Nothing outlives the request: no connection, TLS session or DNS answer is reused.
    curl_->easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_->easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_->easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Read with the other variables, here, rather than on the transfer thread when it fails.
    t->proxied = proxy_from_environment(t->url);
    // libcurl does not read these itself; OpenSSL-based clients treat them as the system store.
    const std::optional<std::string> cert_file = env_text("SSL_CERT_FILE");
    const std::optional<std::string> cert_dir = env_text("SSL_CERT_DIR");
    net::TrustLocations where;
    if (cert_file && !cert_file->empty()) {
        where.file = *cert_file;
    } else {
        char* builtin = nullptr;
        if (curl_->easy_getinfo(e, CURLINFO_CAINFO, &builtin) != CURLE_OK) builtin = nullptr;
        where.file = net::default_ca_bundle(builtin ? builtin : "");
    }
    // Without SSL_CERT_DIR only the bundle is used (the built-in directory holds the same
    // certificates), unless there is no bundle.
    if (cert_dir && !cert_dir->empty()) {
        where.dir = *cert_dir;
    } else if (char* builtin = nullptr;
               where.file.empty() &&
               curl_->easy_getinfo(e, CURLINFO_CAPATH, &builtin) == CURLE_OK && builtin) {
        where.dir = builtin;
    }
    t->set_cert_store = net::libcurl_set_cert_store(*curl_);
    const bool shared_store =
        t->set_cert_store != nullptr && (!where.file.empty() || !where.dir.empty()) &&
        curl_->easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, install_trust_store) == CURLE_OK &&
        curl_->easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get()) == CURLE_OK;
    if (shared_store) {
        // The trust store is no per-request state: reading the system bundle (some 200 KiB)
        // costs more than the rest of a handshake. One store serves every handshake; libcurl
        // reads nothing itself.
        t->trust = net::trust_store_for(where);
        t->trust_from = where;
        // libcurl's own cache must stay off: with it on, libcurl 7.88 verifies a later handshake
        // against the store an earlier one was given, not against the one handed over now.
        curl_->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        for (const CURLoption option :
             {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
            curl_->easy_setopt(e, option, static_cast<const char*>(nullptr));
        }
    } else {
        // libcurl keeps what it reads on the multi handle, for one CA file and no CA directory.
        curl_->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
        const char* file = where.file.empty() ? nullptr : where.file.c_str();
        const char* dir = where.dir.empty() ? nullptr : where.dir.c_str();
        curl_->easy_setopt(e, CURLOPT_CAINFO, file);
        curl_->easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
        curl_->easy_setopt(e, CURLOPT_CAPATH, dir);
        curl_->easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);
    }
    // A proxy's CONNECT answer is not the response: keep it out of the header callback.
    curl_->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_->easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_->easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_->easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    if (request.method == "GET") {
        curl_->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_->easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
        curl_->easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" && !request.body) request.body.emplace();
    t->follow = options.follow_redirects;
    t->is_post = request.method == "POST";
    t->body_pending = request.body.has_value();
    if (request.body) {
        t->body = std::move(*request.body);
        curl_->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_->easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        if (request.method != "POST") {
            curl_->easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    std::vector<std::string> lines;
    lines.reserve(request.headers.size() + 3);  // no reallocation leaves copies behind
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_header(request.headers, "Accept")) lines.emplace_back("Accept: */*");
    if (request.body) {
        // "Name:" removes what libcurl would add by itself: a form Content-Type and a wait for
        // "100 Continue" on larger bodies.
        if (!has_header(request.headers, "Content-Type")) lines.emplace_back("Content-Type:");
        lines.emplace_back("Expect:");
    }
    bool appended = true;
    for (auto& line : lines) {
        curl_slist* next = appended ? curl_->slist_append(t->header_list, line.c_str()) : nullptr;
        appended = next != nullptr;
        if (appended) t->header_list = next;
        wipe(line);
    }
    if (!appended) {
        return err(HttpError(HttpError::Kind::Builder, t->url, "curl_slist_append failed"));
    }
    curl_->easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
}

// Hands the transfer to the worker thread; completes on the handler's executor.
struct InitiateTransfer {
    template <class Handler>
    void operator()(Handler&& handler, CurlWorker* worker, std::unique_ptr<Transfer> t,
                    asio::any_io_executor io_ex) const {
        const asio::any_io_executor ex = asio::get_associated_executor(handler, io_ex);
        t->executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // Wrap first: the wrapper installs its own state in the caller's slot, and cancellation
        // reaches us through the wrapper's slot.
        t->handler.emplace(std::forward<Handler>(handler));
        auto slot = asio::get_associated_cancellation_slot(*t->handler);
        if (slot.is_connected()) {
            const std::uint64_t id = t->id;
            slot.assign([worker, id](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) worker->cancel(id);
            });
        }
        worker->submit(std::move(t));
    }
};

template <class Token>
auto async_transfer(CurlWorker* worker, std::unique_ptr<Transfer> t, asio::any_io_executor ex,
                    Token&& token) {
    return asio::async_initiate<Token, void(TransferResult)>(InitiateTransfer{}, token, worker,
                                                             std::move(t), std::move(ex));
}

HttpError no_transfer_thread() {
    // The worker's own account, in the loader's or libcurl's words where there are some (which
    // file, and why it could not be mapped or bound); it is the cause too.
    std::string why = CurlWorker::unavailable();
    HttpError e(HttpError::Kind::Builder, std::nullopt, why);
    e.set_cause(ErrorCause::Kind::Library, std::move(why));
    return e;
}

}  // namespace

HttpResponse::~HttpResponse() { wipe(body); }

HttpResponse& HttpResponse::operator=(const HttpResponse& other) {
    if (this != &other) {
        wipe(body);
        status = other.status;
        url = other.url;
        headers = other.headers;
        body = other.body;
        body_error = other.body_error;
    }
    return *this;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        wipe(body);
        status = other.status;
        url = std::move(other.url);
        headers = std::move(other.headers);
        body = std::move(other.body);
        body_error = std::move(other.body_error);
    }
    return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equals_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

std::optional<HttpError> HttpResponse::status_error() const {
    if (status >= 400 && status <= 599) return HttpError::status_error(status, url);
    return std::nullopt;
}

Result<std::string, HttpError> HttpResponse::take_body() && {
    if (body_error) return err(std::move(*body_error));
    return std::move(body);
}

void shut_down_http_transfers(std::chrono::milliseconds bound) { CurlWorker::shut_down(bound); }

Result<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
    if (CurlWorker::instance() == nullptr) return err(no_transfer_thread());
    return HttpClient(options);
}

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    CurlWorker* worker = CurlWorker::instance();
    if (worker == nullptr) co_return err(no_transfer_thread());
    auto prepared = prepare(*worker, std::move(request), options_);
    wipe_request(request);  // what a move leaves behind in short strings
    if (!prepared) co_return err(std::move(prepared).error());
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::unique_ptr<Transfer> transfer = std::move(*prepared);
    TransferResult result =
        co_await async_transfer(worker, std::move(transfer), std::move(ex), asio::use_awaitable);
    // A dropped task unwinds like one waiting on any other Asio operation.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return result;
}

}  // namespace kiv
