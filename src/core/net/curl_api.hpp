// libcurl, loaded on first use rather than at import: linking it pulls some thirty shared
// libraries (TLS, HTTP/2, IDN, LDAP, ...) into every process that imports the extension.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace kiv::net {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    // Variadic like the real function; the type-checking macro of <curl/curl.h> does not apply.
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
    decltype(&::curl_version_info) version_info;
};

// The loaded library's entry points, or null (with the loader's message in `error`) when it
// cannot be loaded. Loads once per process; never unloads.
const CurlApi* curl_api(std::string* error = nullptr);

// What curl_api() loads: "libcurl.so.4" from the system by default; a self-contained build names
// a library of its own by path. Takes effect only before the first curl_api().
void set_curl_library(std::string path);

// Loads `library` now, without caching: its entry points, or null with why not in `error`.
std::optional<CurlApi> load_curl_api(const std::string& library, std::string& error);

}  // namespace kiv::net
