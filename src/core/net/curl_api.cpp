#include "net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kiv::net {
namespace {

struct Loaded {
    CurlApi api{};
    bool ok = false;
    std::string error;
};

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
    Loaded l;
    // The soname that libcurl4-openssl-dev builds against.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        l.error = why ? why : "libcurl.so.4 could not be loaded";
        return l;
    }
    CurlApi& a = l.api;
    std::string& e = l.error;
    l.ok = bind(lib, "curl_global_init", a.global_init, e) &&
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
           bind(lib, "curl_slist_free_all", a.slist_free_all, e) &&
           bind(lib, "curl_url", a.url, e) && bind(lib, "curl_url_cleanup", a.url_cleanup, e) &&
           bind(lib, "curl_url_set", a.url_set, e) && bind(lib, "curl_url_get", a.url_get, e) &&
           bind(lib, "curl_free", a.free, e) && bind(lib, "curl_version_info", a.version_info, e);
    return l;
}

}  // namespace

const CurlApi* curl_api(std::string* error) {
    static const Loaded loaded = load();
    if (!loaded.ok) {
        if (error) *error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace kiv::net
