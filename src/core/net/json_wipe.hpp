// Wiping a JSON document: token responses hold secrets in their string values.
#pragma once

#include "net/json.hpp"
#include "util/wipe.hpp"

namespace kiv {

// Overwrites every string of the document (values and keys' values alike) and empties it.
void wipe_json(Json& value) noexcept;

// Wipes a document when the scope ends.
using WipeJsonOnExit = ScopedWipe<Json, wipe_json>;

}  // namespace kiv
