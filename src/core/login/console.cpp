#include "login/console.hpp"

#include <mutex>
#include <sstream>

#include "util/standard_streams.hpp"
#include "util/text.hpp"

namespace kiv {

struct Console::State {
    std::mutex mutex;
    bool captured = false;
    std::ostringstream out;
    std::ostringstream err;
};

Console Console::standard() {
    static const std::shared_ptr<State> shared = std::make_shared<State>();
    return Console(shared);
}

Console Console::capture() {
    auto s = std::make_shared<State>();
    s->captured = true;
    return Console(s);
}

std::string printable_line(std::string_view line) {
    // Uncut: the parts from a server were cut where the line was made.
    return server_text(line, std::string_view::npos);
}

void Console::out_line(const std::string& line) const {
    const std::string shown = printable_line(line);
    if (!state_->captured) return write_standard_line(StandardStream::Out, shown);
    std::lock_guard lock(state_->mutex);
    state_->out << shown << '\n';
}

void Console::err_line(const std::string& line) const {
    const std::string shown = printable_line(line);
    if (!state_->captured) return write_standard_line(StandardStream::Err, shown);
    std::lock_guard lock(state_->mutex);
    state_->err << shown << '\n';
}

std::string Console::out_text() const {
    std::lock_guard lock(state_->mutex);
    return state_->out.str();
}

std::string Console::err_text() const {
    std::lock_guard lock(state_->mutex);
    return state_->err.str();
}

}  // namespace kiv
