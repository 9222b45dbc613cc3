// Where a configuration came from: the builder, or the settings and secrets files.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace kiv {

struct ConfigurationSource {
    struct Builder {
        friend bool operator==(const Builder&, const Builder&) = default;
    };
    struct File {
        std::filesystem::path settings_path;
        std::filesystem::path secrets_path;
        // Where the write-back goes: secrets_path made absolute when it was loaded, so that a
        // later change of the working directory cannot send the tokens into another file. Empty
        // means secrets_path itself.
        std::filesystem::path secrets_write_path;
        const std::filesystem::path& write_back_path() const {
            return secrets_write_path.empty() ? secrets_path : secrets_write_path;
        }
        friend bool operator==(const File&, const File&) = default;
    };
    std::variant<Builder, File> v;

    bool is_file() const { return std::holds_alternative<File>(v); }
    const File* file() const { return std::get_if<File>(&v); }

    // "Builder" or "File { settings_path: \"...\", secrets_path: \"...\" }".
    std::string debug() const;

    friend bool operator==(const ConfigurationSource&, const ConfigurationSource&) = default;
};

}  // namespace kiv
