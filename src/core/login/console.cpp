/*
 * Sends login lines either to the process's standard streams or to in-memory buffers, chosen by a
 * State that copies of one Console share. Every Console from standard() uses one State, and so one
 * mutex for all its lines. Each capture() call makes a new State whose lines stay in its own
 * buffers. Each line is cleaned before the lock is taken, then written and flushed under it.
 */
#include "login/console.hpp"

#include <iostream>
#include <mutex>
#include <sstream>

#include "util/text.hpp"

namespace kiv {

struct Console::State {
    std::mutex mutex;
    bool captured = false;
    std::ostringstream out;
    std::ostringstream err;
};

Console Console::standard() {
    // Built on the first call and kept for the process.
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
    // Cleaned before locking, so the mutex covers only the write.
    const std::string shown = printable_line(line);
    std::lock_guard lock(state_->mutex);
    std::ostream& os = state_->captured ? static_cast<std::ostream&>(state_->out) : std::cout;
    os << shown << '\n';
    os.flush();
}

void Console::err_line(const std::string& line) const {
    const std::string shown = printable_line(line);
    std::lock_guard lock(state_->mutex);
    std::ostream& os = state_->captured ? static_cast<std::ostream&>(state_->err) : std::cerr;
    os << shown << '\n';
    os.flush();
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
