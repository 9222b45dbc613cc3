// A raw TCP peer on 127.0.0.1 for the fuzz targets that need a socket: sends bytes and reads
// until the other side closes, both at once so that neither side can block the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::fuzz {

struct Exchange {
    std::string received;
    bool closed_by_peer = false;  // false: the deadline passed first
    // The peer closed with unread data, so the kernel reset the connection and may have
    // discarded answers that had arrived but were not read yet.
    bool reset = false;
};

// Connects to 127.0.0.1:<port>, writes `data`, shuts down its sending side, and reads until the
// peer closes or `deadline` passes; then closes with a reset, leaving no TIME_WAIT behind.
Exchange exchange(std::uint16_t port, std::string_view data, std::chrono::milliseconds deadline);

}  // namespace kiv::fuzz
