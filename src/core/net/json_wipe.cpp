/*
 * Recursively overwrites every string value in a JSON value, descending through objects and
 * arrays, then sets the value to null.
 */
#include "net/json_wipe.hpp"

#include "util/wipe.hpp"

namespace kiv {

void wipe_json(Json& value) noexcept {
    if (value.is_string()) {
        wipe(value.get_ref<Json::string_t&>());
    } else if (value.is_object() || value.is_array()) {
        for (auto& member : value) wipe_json(member);
    }
    value = nullptr;
}

}  // namespace kiv
