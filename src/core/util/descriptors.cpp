/*
 * Finds which of the process's descriptors are sockets. It lists /proc/self/fd and keeps each
 * numeric entry that fstat reports as a socket. When that directory cannot be opened, it probes
 * every number below scan_bound one at a time instead.
 */
#include "util/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace kiv {
namespace {

bool is_socket(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

namespace detail {

std::set<int> scan_socket_descriptors(int bound) {
    std::set<int> out;
    for (int fd = 0; fd < bound; ++fd) {
        if (is_socket(fd)) out.insert(fd);
    }
    return out;
}

int scan_bound() {
    constexpr rlim_t kCap = 65536;
    rlimit limit{};
    // A failed getrlimit or an unlimited soft limit still caps the fallback scan at 65536 probes.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return static_cast<int>(kCap);
    }
    return static_cast<int>(std::min(limit.rlim_cur, kCap));
}

}  // namespace detail

std::set<int> open_socket_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return detail::scan_socket_descriptors(detail::scan_bound());
    std::set<int> out;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names count, which skips "." and "..". The descriptor that opendir itself
        // holds is left out because it is closed below.
        if (*end == '\0' && end != entry->d_name && fd != ::dirfd(dir) &&
            is_socket(static_cast<int>(fd))) {
            out.insert(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    return out;
}

}  // namespace kiv
