/*
 * Keeps one marker in static storage and, outside sanitizer builds, replaces the global new and
 * delete so that each delete scans the block's usable bytes for it before freeing. FreeWatch only
 * loads, clears and reads that shared state.
 */
#include "support/free_watch.hpp"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_FREE_WATCH 0
#else
#define KIV_FREE_WATCH 1
#endif

namespace kiv::test {
namespace {

// Plain storage, never freed while watched: the watch must not allocate inside delete.
char g_marker[128];
std::atomic<std::size_t> g_marker_size{0};
std::atomic<std::size_t> g_hits{0};
thread_local bool t_ignored = false;

[[maybe_unused]] void scan(void* p) noexcept {
    const std::size_t n = g_marker_size.load(std::memory_order_acquire);
    // A marker size of zero means no watch is active.
    if (n == 0 || p == nullptr || t_ignored) return;
    if (::memmem(p, ::malloc_usable_size(p), g_marker, n) != nullptr) {
        g_hits.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

FreeWatch::FreeWatch(std::string marker) {
    // Markers over 128 bytes are cut and the by-value copy is wiped; the size is stored last, with
    // release, so a scan that sees it also sees the bytes.
    const std::size_t n = std::min(marker.size(), sizeof g_marker);
    ::memcpy(g_marker, marker.data(), n);
    ::explicit_bzero(marker.data(), marker.size());
    g_hits = 0;
    g_marker_size.store(n, std::memory_order_release);
}

FreeWatch::~FreeWatch() { g_marker_size.store(0, std::memory_order_release); }

std::size_t FreeWatch::hits() const { return g_hits.load(); }

bool FreeWatch::available() { return KIV_FREE_WATCH != 0; }

void FreeWatch::ignore_this_thread() { t_ignored = true; }

}  // namespace kiv::test

#if KIV_FREE_WATCH
void* operator new(std::size_t n) {
    // A request for zero bytes asks malloc for one, so a non-null pointer comes back.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
    kiv::test::scan(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
