// The process's descriptor table, read where the system has no /proc/self/fd (FreeBSD) too.
#pragma once

#include <set>

namespace kiv {

// The descriptors of the process that are sockets: listed from /proc/self/fd where it exists,
// else every number below scan_bound() examined.
std::set<int> open_socket_descriptors();

namespace detail {
// The descriptors below `bound` that are sockets.
std::set<int> scan_socket_descriptors(int bound);
// The soft limit on descriptors, at most 65536: a new descriptor takes the lowest free number, so
// one above that bound exists only once the numbers below it are all taken.
int scan_bound();
}  // namespace detail

}  // namespace kiv
