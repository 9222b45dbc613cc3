// Wiping a JSON document: token responses hold secrets in their string values.
#pragma once

#include "net/json.hpp"

namespace kiv {

// Overwrites every string of the document (values and keys' values alike) and empties it.
void wipe_json(Json& value) noexcept;

// Wipes a document when the scope ends.
class WipeJsonOnExit {
  public:
    explicit WipeJsonOnExit(Json& value) noexcept : value_(value) {}
    ~WipeJsonOnExit() { wipe_json(value_); }
    WipeJsonOnExit(const WipeJsonOnExit&) = delete;
    WipeJsonOnExit& operator=(const WipeJsonOnExit&) = delete;

  private:
    Json& value_;
};

}  // namespace kiv
