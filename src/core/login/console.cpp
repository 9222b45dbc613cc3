#include "login/console.hpp"

#include <iostream>
#include <mutex>
#include <sstream>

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
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x20 || b == 0x7f) continue;
        // C1 controls (U+0080 to U+009F, among them the one-byte CSI) in UTF-8.
        if (b == 0xc2 && i + 1 < line.size()) {
            const auto next = static_cast<unsigned char>(line[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

void Console::out_line(const std::string& line) const {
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
