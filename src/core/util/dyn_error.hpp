// An error of a lower layer kept behind an interface, for variants that only show its message.
#pragma once

#include <memory>
#include <string>

#include "util/error_cause.hpp"

namespace kiv {

class DynError {
  public:
    virtual ~DynError() = default;
    virtual std::string message() const = 0;
    // What lies beneath the message, when the error knows it.
    virtual OptionalCause cause() const { return std::nullopt; }
};

// The simplest DynError: a fixed text.
class TextError final : public DynError {
  public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

  private:
    std::string text_;
};

using DynErrorPtr = std::shared_ptr<const DynError>;

inline DynErrorPtr text_error(std::string text) {
    return std::make_shared<TextError>(std::move(text));
}

}  // namespace kiv
