#include "net/http_client.hpp"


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
#include <pthread.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/curl_api.hpp"
#include "net/url.hpp"
#include "util/env.hpp"

namespace asio = boost::asio;

namespace kiv {
namespace {

// Set once, by the worker's constructor, before any transfer exists.
const net::CurlApi* curl_ = nullptr;

using TransferResult = Result<HttpResponse, HttpError>;
using Completion = asio::any_completion_handler<void(TransferResult)>;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// One request in flight. Owned by the caller until submitted, then by the transfer thread, then
// by the completion posted to the caller's executor.
struct Transfer {
    ~Transfer() {
        if (easy) curl_->easy_cleanup(easy);
        if (header_list) curl_->slist_free_all(header_list);
    }

    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;  // the normalised request URL
    std::string body;
    HttpResponse response;
    bool has_location = false;  // the current header block names a Location
    bool headers_done = false;  // a final (not followed) response's headers have arrived
    char errbuf[CURL_ERROR_SIZE] = {};
    // Emplaced, never assigned: move assignment of any_completion_handler recurses in Boost 1.81.
    std::optional<Completion> handler;
    asio::any_io_executor executor;  // tracks work until the completion has run
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx or a redirect): only the last one is kept.
        t->response.headers.clear();
        t->has_location = false;
        const std::size_t sp = line.find(' ');
        int status = 0;
        for (std::size_t i = sp + 1; sp != std::string_view::npos && i < line.size(); ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            status = status * 10 + (line[i] - '0');
        }
        t->response.status = status;
    } else if (trim(line).empty()) {
        const int s = t->response.status;
        const bool followed = s >= 300 && s < 400 && s != 304 && t->has_location;
        if (s >= 200 && !followed) t->headers_done = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "location")) t->has_location = true;
        t->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.body.append(data, size * count);
    return size * count;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return true;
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

TransferResult finish(Transfer& t, CURLcode code) {
    const std::string url = final_url(t);
    const std::string detail = t.errbuf[0] ? t.errbuf : curl_->easy_strerror(code);
    if (code == CURLE_OK) {
        t.response.url = url;
        return std::move(t.response);
    }
    long redirects = 0;
    curl_->easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (code == CURLE_TOO_MANY_REDIRECTS ||
        (code == CURLE_UNSUPPORTED_PROTOCOL && (redirects > 0 || t.has_location))) {
        return err(HttpError(HttpError::Kind::Redirect, url, detail));
    }
    if (t.headers_done) {
        // The status and headers arrived; the body did not: a body error, reported once the
        // caller has looked at the status.
        HttpError e(HttpError::Kind::Body, url, detail);
        e.set_timeout(code == CURLE_OPERATION_TIMEDOUT);
        t.response.url = url;
        t.response.body_error = std::move(e);
        return std::move(t.response);
    }
    HttpError e(HttpError::Kind::Request, url, detail);
    e.set_timeout(code == CURLE_OPERATION_TIMEDOUT);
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
                    return pthread_atfork([] { creation_.lock(); }, [] { creation_.unlock(); },
                                          [] {
                                              creation_.unlock();
                                              current_.store(nullptr, std::memory_order_relaxed);
                                          }) == 0;
                }();
                (void)fork_handlers;
                worker = new CurlWorker;
                current_.store(worker, std::memory_order_release);
            }
        }
        return worker->ok_ ? worker : nullptr;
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

  private:
    CurlWorker() {
        curl_ = net::curl_api();
        if (curl_ == nullptr) return;
        if (curl_->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        multi_ = curl_->multi_init();
        if (multi_ == nullptr) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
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

    bool ok_ = false;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancels_;
    std::atomic<std::uint64_t> last_id_{0};
};

Result<std::unique_ptr<Transfer>, HttpError> prepare(CurlWorker& worker, HttpRequest request,
                                                     const HttpClientOptions& options) {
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
    curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_->easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_->easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Nothing outlives the request: no connection, TLS session or DNS answer is reused.
    curl_->easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_->easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_->easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // libcurl does not read these itself; OpenSSL-based clients treat them as the system store.
    if (auto file = env_text("SSL_CERT_FILE"); file && !file->empty()) {
        curl_->easy_setopt(e, CURLOPT_CAINFO, file->c_str());
        curl_->easy_setopt(e, CURLOPT_PROXY_CAINFO, file->c_str());
    }
    if (auto dir = env_text("SSL_CERT_DIR"); dir && !dir->empty()) {
        curl_->easy_setopt(e, CURLOPT_CAPATH, dir->c_str());
        curl_->easy_setopt(e, CURLOPT_PROXY_CAPATH, dir->c_str());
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
    if (request.body) {
        t->body = *request.body;
        curl_->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_->easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        if (request.method != "POST") {
            curl_->easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    std::vector<std::string> lines;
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
    for (const auto& line : lines) {
        curl_slist* next = curl_->slist_append(t->header_list, line.c_str());
        if (next == nullptr) {
            return err(HttpError(HttpError::Kind::Builder, t->url, "curl_slist_append failed"));
        }
        t->header_list = next;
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

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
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

Result<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
    if (CurlWorker::instance() == nullptr) {
        return err(HttpError(HttpError::Kind::Builder, std::nullopt,
                             "the HTTP transfer thread could not be started"));
    }
    return HttpClient(options);
}

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    CurlWorker* worker = CurlWorker::instance();
    if (worker == nullptr) {
        co_return err(HttpError(HttpError::Kind::Builder, std::nullopt,
                                "the HTTP transfer thread could not be started"));
    }
    auto prepared = prepare(*worker, std::move(request), options_);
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
