// The browser launcher. Its commands write to the null device, not to pipes: a pipe would be
// inherited by the browser that the command leaves running, which then dies of SIGPIPE (or keeps
// a pipe open) once we stop reading. A command is watched only briefly: a browser may stay open
// for hours, and the login must not wait for it.
#include "login/browser_launcher.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "net/url.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

struct Failure {
    BrowserError error;
    bool missing = false;  // the program was not found
};

// How long a started command is watched for a quick failure (a launcher such as xdg-open that
// finds no browser) before it counts as the browser, left running and reaped in the background.
constexpr int kQuickFailureMillis = 200;

// Starts one command line; the failure when it cannot start or exits unsuccessfully at once.
// An exit whose status is lost (the application collected it) is a failure too, never a success.
std::optional<Failure> run_command(const std::vector<std::string>& argv) {
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto spawned = rt::ChildProcess::spawn(rt::make_task_executor(), argv[0], args,
                                           rt::ChildOutput::null_device);
    if (!spawned) {
        const std::error_code ec = spawned.error();
        return Failure{BrowserError{os_error_text(ec)}, ec == std::errc::no_such_file_or_directory};
    }
    rt::ChildProcess child = std::move(*spawned);
    auto status = child.wait_blocking_for(std::chrono::milliseconds(kQuickFailureMillis));
    if (!status) return Failure{BrowserError{os_error_text(status.error())}};
    if (!*status) {
        // Still running: this is the browser (or its launcher), left to run on its own.
        child.detach();
        return std::nullopt;
    }
    if (!(*status)->success()) {
        return Failure{BrowserError{argv[0] + " failed with " + (*status)->text()}};
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const std::string& url,
                                                       const std::string* browser_env) {
    std::vector<std::vector<std::string>> out;
    if (browser_env != nullptr) {
        std::size_t start = 0;
        while (start <= browser_env->size()) {
            std::size_t end = browser_env->find(':', start);
            if (end == std::string::npos) end = browser_env->size();
            auto words = split_words(browser_env->substr(start, end - start));
            if (!words.empty()) {
                bool placed = false;
                for (auto& w : words) {
                    if (w == "%s") {
                        w = url;
                        placed = true;
                    }
                }
                if (!placed) words.push_back(url);
                out.push_back(std::move(words));
            }
            start = end + 1;
        }
    }
    out.push_back({"xdg-open", url});
    out.push_back({"gio", "open", url});
    out.push_back({"x-www-browser", url});
    return out;
}

bool is_openable_url(const std::string& url) {
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return false;
    }
    if (!starts_with_ignoring_ascii_case(url, "http://") &&
        !starts_with_ignoring_ascii_case(url, "https://")) {
        return false;
    }
    auto parsed = Url::parse(url);
    return parsed && parsed->host() && !parsed->host()->empty();
}

Status<BrowserError> open_in_default_browser(const std::string& url) {
    if (!is_openable_url(url)) {
        return err(BrowserError{"not an absolute http or https URL, so not opened"});
    }
    const std::optional<std::string> env = env_text("BROWSER");
    // The failure to tell is that of the first command that exists, if any did.
    std::optional<Failure> reported;
    for (const auto& command : browser_commands(url, env ? &*env : nullptr)) {
        auto failure = run_command(command);
        if (!failure) return Unit{};
        if (!reported || (reported->missing && !failure->missing)) reported = std::move(failure);
    }
    return err(std::move(reported->error));
}

}  // namespace kiv
