// Reading environment variables: unset, set but not UTF-8, and set are told apart.
#pragma once

#include <optional>
#include <string>

namespace kiv {

struct EnvValue {
    enum class State { Unset, NotUnicode, Set };
    State state = State::Unset;
    std::string value;  // the raw bytes when NotUnicode, the text when Set

    bool is_set() const { return state == State::Set; }
};

EnvValue read_env(const std::string& name);

// The value when the variable is set and valid UTF-8; otherwise none.
std::optional<std::string> env_text(const std::string& name);

}  // namespace kiv
