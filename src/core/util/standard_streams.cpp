#include "util/standard_streams.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace kiv {
namespace {

std::atomic<StandardLineSink> installed{nullptr};
// Whole lines on the descriptors. Not held around the sink: the sink may wait for the
// interpreter lock, whose holder may itself be about to write a line.
std::mutex writing;

void write_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the line is lost, as a closed stream loses it
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void set_standard_line_sink(StandardLineSink sink) {
    installed.store(sink, std::memory_order_release);
}

void write_standard_line(StandardStream stream, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    const StandardLineSink sink = installed.load(std::memory_order_acquire);
    if (sink != nullptr && sink(stream, whole)) return;
    std::lock_guard hold(writing);
    write_descriptor(stream == StandardStream::Out ? STDOUT_FILENO : STDERR_FILENO, whole);
}

}  // namespace kiv
