// The application/x-www-form-urlencoded format as WHATWG defines it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/wipe.hpp"

namespace kiv {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Names and values in order, "&"-separated; ASCII alphanumerics and "*-._" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string form_encode(const FormFields& fields);

// The inverse: "&"-separated pairs (empty ones skipped), split at the first "=", "+" read as a
// space, percent escapes decoded (a malformed escape stays as written), invalid UTF-8 replaced by
// U+FFFD.
FormFields form_decode(std::string_view body);

// Overwrites every name and value (a form may carry codes and secrets) and empties the form.
void wipe_form(FormFields& fields) noexcept;

// Wipes a form when the scope ends.
using WipeFormOnExit = ScopedWipe<FormFields, wipe_form>;

}  // namespace kiv
