/*
 * Loads libcurl at run time with dlopen and resolves every entry point the program uses into a
 * CurlApi table. set_curl_library records the library name under a mutex; the first curl_api()
 * reads that name once through load() and caches the outcome, success or failure, in a
 * function-local static. load_curl_api does the uncached loading and is also callable on its own.
 */
#include "net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kiv::net {
namespace {

// The cached outcome: `api` is meaningful only when `ok` is true, `error` only when it is false.
struct Loaded {
    CurlApi api{};
    bool ok = false;
    std::string error;
};

// Guards configured_library, since set_curl_library and the first curl_api() may run on different
// threads.
std::mutex library_mutex;
// The soname that libcurl4-openssl-dev builds against.
std::string configured_library = "libcurl.so.4";

// Casts the found symbol to the slot's function-pointer type; on a missing symbol it names the
// symbol in `error` and leaves the slot unchanged.
template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
        error = std::string("libcurl lacks ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

Loaded load() {
    std::string name;
    {
        std::lock_guard hold(library_mutex);
        // The name is copied under the lock and the lock is released before dlopen, so a slow load
        // does not hold the mutex.
        name = configured_library;
    }
    Loaded l;
    if (auto api = load_curl_api(name, l.error)) {
        l.api = *api;
        l.ok = true;
    }
    return l;
}

}  // namespace

std::optional<CurlApi> load_curl_api(const std::string& library, std::string& error) {
    // A library named by path loads its own dependencies (the copies beside it in a wheel);
    // dlsym on its handle searches them too.
    void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        // The loader's own words: which file, and why (not found, wrong class, a missing symbol).
        const char* why = ::dlerror();
        error = why ? why : library + " could not be loaded";
        return std::nullopt;
    }
    CurlApi a{};
    std::string& e = error;
    // The && chain stops at the first missing symbol, so `error` names only that one.
    const bool ok =
        bind(lib, "curl_global_init", a.global_init, e) &&
        bind(lib, "curl_easy_init", a.easy_init, e) &&
        bind(lib, "curl_easy_cleanup", a.easy_cleanup, e) &&
        bind(lib, "curl_easy_setopt", a.easy_setopt, e) &&
        bind(lib, "curl_easy_getinfo", a.easy_getinfo, e) &&
        bind(lib, "curl_easy_strerror", a.easy_strerror, e) &&
        bind(lib, "curl_multi_init", a.multi_init, e) &&
        bind(lib, "curl_multi_add_handle", a.multi_add_handle, e) &&
        bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, e) &&
        bind(lib, "curl_multi_perform", a.multi_perform, e) &&
        bind(lib, "curl_multi_poll", a.multi_poll, e) &&
        bind(lib, "curl_multi_wakeup", a.multi_wakeup, e) &&
        bind(lib, "curl_multi_info_read", a.multi_info_read, e) &&
        bind(lib, "curl_slist_append", a.slist_append, e) &&
        bind(lib, "curl_slist_free_all", a.slist_free_all, e) && bind(lib, "curl_url", a.url, e) &&
        bind(lib, "curl_url_cleanup", a.url_cleanup, e) &&
        bind(lib, "curl_url_set", a.url_set, e) && bind(lib, "curl_url_get", a.url_get, e) &&
        bind(lib, "curl_free", a.free, e) && bind(lib, "curl_version_info", a.version_info, e);
    if (!ok) return std::nullopt;
    return a;
}

void set_curl_library(std::string path) {
    std::lock_guard hold(library_mutex);
    configured_library = std::move(path);
}

const CurlApi* curl_api(std::string* error) {
    // Initialised once per process; a failed load is cached as well, so later calls return null
    // with the same message and never retry.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        if (error) *error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace kiv::net
