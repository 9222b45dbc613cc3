#include "config/secrets_write_error.hpp"

#include <cstring>

#include "util/text.hpp"

namespace kiv {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string FileOperation::debug() const {
    return std::visit(Overload{
                          [](const Read&) -> std::string { return "Read"; },
                          [](const Write&) -> std::string { return "Write"; },
                          [](const Rename& r) -> std::string {
                              return "Rename { dest: " + debug_quote(r.dest.native()) + " }";
                          },
                          [](const GetMetadata&) -> std::string { return "GetMetadata"; },
                          [](const SetPermissions&) -> std::string { return "SetPermissions"; },
                          [](const Flush&) -> std::string { return "Flush"; },
                      },
                      v);
}

IoError IoError::from_errno(int err) {
    return from_code(std::error_code(err, std::generic_category()));
}

IoError IoError::from_code(std::error_code code) {
    std::string text = code.message();
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        text += " (os error " + std::to_string(code.value()) + ")";
    }
    return IoError{code, std::move(text)};
}

std::string SecretsWriteError::message() const {
    return std::visit(
        Overload{
            [](const Io& e) {
                return "Io error while error performing " + e.operation.debug() + " on " +
                       utf8_lossy(e.path.native()) + ": " + e.source.message();
            },
            [](const Toml& e) { return "File could not be read as TOML: " + e.parse_message; },
            [](const MissingTable& e) {
                return "The table `" + e.key_path + "` does not exist.";
            },
            [](const TimeFormat& e) { return "Error formatting time: " + e.formatter_message + "."; },
            [](const TempFile& e) {
                return "Error writing or persisting temporary secrets file during access token "
                       "refresh: " +
                       e.facility_message;
            },
        },
        v_);
}

}  // namespace kiv
