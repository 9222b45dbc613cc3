// A machine-wide lock for a fixed loopback port, above all the login's redirect port 8484: test
// suites running at once on one machine (two clones, the C++ and the Python tests) take turns on
// the port instead of failing with "Address already in use" or receiving each other's redirect.
// tests/support/port_lock.py takes the same lock: flock(2) on $TMPDIR/kiv-port-<port>.lock
// (/tmp when TMPDIR is unset or empty).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kiv::test {

class PortLock {
  public:
    // Waits until no other process holds the port's lock; throws std::runtime_error after
    // `patience` (a suite that never lets go).
    explicit PortLock(std::uint16_t port,
                      std::chrono::steady_clock::duration patience = std::chrono::minutes(10));
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // The lock file of a port, for this process's TMPDIR.
    static std::filesystem::path path(std::uint16_t port);

  private:
    int fd_;
};

}  // namespace kiv::test
