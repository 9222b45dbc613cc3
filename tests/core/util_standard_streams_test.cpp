/*
 * Tests how write_standard_line routes a line. When the installed sink returns true, the line goes
 * to the sink with a newline added; otherwise it goes to the real stdout or stderr descriptor.
 * DescriptorCapture swaps a descriptor for a pipe so the descriptor path can be read back, and the
 * global taken records what the accepting sink received.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/standard_streams.hpp"

namespace kiv {
namespace {

// Points a standard descriptor at a pipe for the scope; text() reads what arrived.
class DescriptorCapture {
  public:
    // The original descriptor is duplicated first so the destructor can restore it. The pipe is
    // non-blocking so that text() stops when the pipe is empty instead of waiting for a writer.
    explicit DescriptorCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) ::dup2(pipe_[1], fd_);
    }
    ~DescriptorCapture() {
        ::dup2(saved_, fd_);
        for (int fd : {saved_, pipe_[0], pipe_[1]}) ::close(fd);
    }
    std::string text() const {
        std::string out;
        char buf[256];
        // Once the pipe is drained, read fails with EAGAIN and the loop ends; text() must run
        // before the destructor closes the pipe.
        for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }

  private:
    int fd_;
    int saved_;
    int pipe_[2] = {-1, -1};
};

std::vector<std::pair<StandardStream, std::string>> taken;

// Returning true tells write_standard_line the line was handled, so nothing is written to the
// descriptor.
bool taking_sink(StandardStream stream, std::string_view line) {
    taken.emplace_back(stream, std::string(line));
    return true;
}

// Returning false makes write_standard_line fall back to the descriptor.
bool declining_sink(StandardStream, std::string_view) { return false; }

TEST(StandardStreams, TheSinkTakesWholeLinesElseTheDescriptorDoes) {
    struct Case {
        const char* name;
        StandardLineSink sink;
        bool sink_takes;
    } cases[] = {
        {"no sink", nullptr, false},
        {"a sink that takes the line", taking_sink, true},
        {"a sink that cannot", declining_sink, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        taken.clear();
        std::string out_text, err_text;
        {
            // No expectation in here: a failure's report would go into the pipe.
            set_standard_line_sink(c.sink);
            DescriptorCapture out(STDOUT_FILENO), err(STDERR_FILENO);
            write_standard_line(StandardStream::Out, "the prompt");
            write_standard_line(StandardStream::Err, "a warning");
            // The sink is cleared here so that later cases and tests start with none installed.
            set_standard_line_sink(nullptr);
            out_text = out.text();
            err_text = err.text();
        }
        if (c.sink_takes) {
            const std::vector<std::pair<StandardStream, std::string>> expected = {
                {StandardStream::Out, "the prompt\n"}, {StandardStream::Err, "a warning\n"}};
            EXPECT_EQ(taken, expected);
        } else {
            EXPECT_TRUE(taken.empty());
        }
        EXPECT_EQ(out_text, c.sink_takes ? "" : "the prompt\n");
        EXPECT_EQ(err_text, c.sink_takes ? "" : "a warning\n");
    }
}

}  // namespace
}  // namespace kiv
