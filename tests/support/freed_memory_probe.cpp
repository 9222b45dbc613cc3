/*
 * Replaces every global new and delete with malloc-based versions that zero new blocks and, while
 * a FreedMemoryProbe is armed, search each block passed to delete for up to eight markers,
 * counting hits per marker. The state is static so the search needs no allocation, and frees
 * called from the TOML library's executable code are skipped. The constructor fills and arms the
 * state, hits and report read the counts, and the destructor disarms, waits out running searches
 * and wipes the markers.
 */
#include "support/freed_memory_probe.hpp"

#include <link.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace kiv::test {
namespace {

constexpr std::size_t kMaxMarkers = 8;
constexpr std::size_t kMaxMarkerSize = 255;

// Static storage only: the search runs inside operator delete and must not allocate.
struct ProbeState {
    std::atomic<bool> armed{false};
    std::atomic<int> in_search{0};
    std::size_t count = 0;
    char markers[kMaxMarkers][kMaxMarkerSize];
    std::size_t sizes[kMaxMarkers] = {};
    std::atomic<std::size_t> hits[kMaxMarkers] = {};
    std::uintptr_t excluded_begin = 0;  // the TOML library's code
    std::uintptr_t excluded_end = 0;
};

ProbeState g_probe;

// Callback for dl_iterate_phdr: an object whose name lacks libtomlplusplus returns 0 so the walk
// goes on; the match stores its executable PT_LOAD segment, the last one if there are several, and
// returns 1 to stop.
int find_toml_library(dl_phdr_info* info, std::size_t, void*) {
    if (info->dlpi_name == nullptr || ::strstr(info->dlpi_name, "libtomlplusplus") == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            g_probe.excluded_begin = info->dlpi_addr + ph.p_vaddr;
            g_probe.excluded_end = g_probe.excluded_begin + ph.p_memsz;
        }
    }
    return 1;
}

void search(void* block, void* caller) noexcept {
    if (block == nullptr || probe_ignores_this_thread() ||
        !g_probe.armed.load(std::memory_order_acquire))
        return;
    g_probe.in_search.fetch_add(1);
    // Second look after joining in_search: the destructor clears armed and then waits for
    // in_search to reach zero, so a search that joins after the clear sees it here and leaves the
    // markers alone.
    if (g_probe.armed.load()) {
        const auto from = reinterpret_cast<std::uintptr_t>(caller);
        // With no library found both bounds stay 0, the range is empty and every caller is
        // searched.
        if (from < g_probe.excluded_begin || from >= g_probe.excluded_end) {
            const std::size_t size = ::malloc_usable_size(block);
            for (std::size_t i = 0; i < g_probe.count; ++i) {
                if (::memmem(block, size, g_probe.markers[i], g_probe.sizes[i]) != nullptr) {
                    g_probe.hits[i].fetch_add(1);
                }
            }
        }
    }
    g_probe.in_search.fetch_sub(1);
}

// New blocks start zeroed, so that what a freed block holds was written by its last owner and
// not left over from an earlier one.
void* zeroed(void* p) noexcept {
    if (p != nullptr) ::memset(p, 0, ::malloc_usable_size(p));
    return p;
}

void* allocate(std::size_t size) {
    if (void* p = zeroed(std::malloc(size ? size : 1))) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 rounds to
    // 128, and 0 becomes one alignment unit.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = zeroed(std::aligned_alloc(a, rounded ? rounded : a))) return p;
    throw std::bad_alloc();
}

}  // namespace

FreedMemoryProbe::FreedMemoryProbe(const std::vector<std::string>& markers) {
    if (markers.size() > kMaxMarkers) throw std::invalid_argument("too many markers");
    // The lookup repeats on each construction until it finds the library, then is reused.
    if (g_probe.excluded_end == 0) ::dl_iterate_phdr(find_toml_library, nullptr);
    for (std::size_t i = 0; i < markers.size(); ++i) {
        // Each marker needs 8 to 255 bytes; a bad one throws after earlier ones were copied but
        // before arming.
        if (markers[i].size() < 8 || markers[i].size() > kMaxMarkerSize) {
            throw std::invalid_argument("bad marker size");
        }
        ::memcpy(g_probe.markers[i], markers[i].data(), markers[i].size());
        g_probe.sizes[i] = markers[i].size();
        g_probe.hits[i] = 0;
    }
    g_probe.count = markers.size();
    // Arming last, with release, makes the copied markers and count visible to a search that loads
    // armed with acquire.
    g_probe.armed.store(true, std::memory_order_release);
}

FreedMemoryProbe::~FreedMemoryProbe() {
    g_probe.armed.store(false);
    // Spins until no delete is still reading the markers, so the wipe cannot overlap a search.
    while (g_probe.in_search.load() != 0) {
    }
    for (auto& m : g_probe.markers) ::explicit_bzero(m, sizeof m);
}

std::size_t FreedMemoryProbe::hits(std::size_t i) const { return g_probe.hits[i].load(); }

std::string FreedMemoryProbe::report() const {
    std::string out;
    for (std::size_t i = 0; i < g_probe.count; ++i) {
        if (const std::size_t n = g_probe.hits[i].load()) {
            if (!out.empty()) out += ", ";
            // Example output: marker 0: 3 blocks, marker 2: 1 blocks; markers without hits are
            // left out, and an empty string means none were found.
            out += "marker " + std::to_string(i) + ": " + std::to_string(n) + " blocks";
        }
    }
    return out;
}

}  // namespace kiv::test

// The replaceable global allocation functions, on malloc and free.
void* operator new(std::size_t size) { return kiv::test::allocate(size); }
void* operator new[](std::size_t size) { return kiv::test::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return kiv::test::zeroed(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return kiv::test::zeroed(std::malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t a) {
    return kiv::test::allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return kiv::test::allocate_aligned(size, a);
}
// The throwing helper is reused, with its bad_alloc turned into nullptr.
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return kiv::test::allocate_aligned(size, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return kiv::test::allocate_aligned(size, a);
    } catch (...) {
        return nullptr;
    }
}

// The return address taken inside operator delete is its caller, which search compares against the
// excluded library range.
#define KIV_PROBED_FREE(p)                                   \
    do {                                                     \
        kiv::test::search((p), __builtin_return_address(0)); \
        std::free(p);                                        \
    } while (0)

void operator delete(void* p) noexcept { KIV_PROBED_FREE(p); }
void operator delete[](void* p) noexcept { KIV_PROBED_FREE(p); }
void operator delete(void* p, std::size_t) noexcept { KIV_PROBED_FREE(p); }
void operator delete[](void* p, std::size_t) noexcept { KIV_PROBED_FREE(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { KIV_PROBED_FREE(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { KIV_PROBED_FREE(p); }
void operator delete(void* p, std::align_val_t) noexcept { KIV_PROBED_FREE(p); }
void operator delete[](void* p, std::align_val_t) noexcept { KIV_PROBED_FREE(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { KIV_PROBED_FREE(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { KIV_PROBED_FREE(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    KIV_PROBED_FREE(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    KIV_PROBED_FREE(p);
}
