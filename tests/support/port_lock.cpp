#include "support/port_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace kiv::test {

std::filesystem::path PortLock::path(std::uint16_t port) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    return dir / ("kiv-port-" + std::to_string(port) + ".lock");
}

PortLock::PortLock(std::uint16_t port, std::chrono::steady_clock::duration patience) {
    const auto file = path(port);
    // Read-only: flock needs no write access, so a file that another user made (mode 0644)
    // serves as well. Opened before it is created: protected_regular refuses O_CREAT on another
    // user's file in a sticky directory such as /tmp.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT)
        fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool told = false;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "flock " + file.string());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            throw std::runtime_error("port " + std::to_string(port) + ": another process held " +
                                     file.string() + " too long");
        }
        if (!told) {
            std::fprintf(stderr, "waiting for port %u: another test suite holds %s\n",
                         static_cast<unsigned>(port), file.c_str());
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PortLock::~PortLock() { ::close(fd_); }

}  // namespace kiv::test
