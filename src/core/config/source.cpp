/*
 * Renders a ConfigurationSource for debug output, quoting both file paths and leaving out
 * secrets_write_path.
 */
#include "config/source.hpp"

#include "util/text.hpp"

namespace kiv {

std::string ConfigurationSource::debug() const {
    if (const File* f = file()) {
        return "File { settings_path: " + debug_quote(f->settings_path.native()) +
               ", secrets_path: " + debug_quote(f->secrets_path.native()) + " }";
    }
    return "Builder";
}

}  // namespace kiv
