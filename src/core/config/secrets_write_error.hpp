// The failures of writing tokens back into the secrets file.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "util/variant_error.hpp"

namespace kiv {

struct FileOperation {
    struct Read {};
    struct Write {};
    struct Rename {
        std::filesystem::path dest;
    };
    struct GetMetadata {};
    struct SetPermissions {};
    struct Flush {};
    using Variant = std::variant<Read, Write, Rename, GetMetadata, SetPermissions, Flush>;

    Variant v;

    // "Read", "Rename { dest: \"/x\" }", ...
    std::string debug() const;
};

// An operating-system I/O error: its code and its message (which may differ from the code's own,
// e.g. "destination path has no file name" or "background task failed").
struct IoError {
    std::error_code code;
    std::string text;

    static IoError from_errno(int err);
    static IoError from_code(std::error_code code);
    std::string message() const { return text; }
};

// The variants of SecretsWriteError.
struct SecretsWriteErrorVariants {
    struct Io {
        FileOperation operation;
        std::filesystem::path path;
        IoError source;
    };
    struct Toml {
        std::string parse_message;
    };
    struct MissingTable {
        std::string key_path;  // "credentials.<name>.token_payload"
    };
    struct TimeFormat {
        std::string formatter_message;
    };
    struct TempFile {
        std::string facility_message;
    };
    // The file, its directory or a link on the way could be replaced by another user.
    struct Untrusted {
        std::filesystem::path path;
        std::string reason;
    };
    using Variant = std::variant<Io, Toml, MissingTable, TimeFormat, TempFile, Untrusted>;
};

class SecretsWriteError : public VariantError<SecretsWriteErrorVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const;
};

}  // namespace kiv
