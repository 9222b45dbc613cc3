// The browser launcher. Not rt::ChildProcess: its pipes would be inherited by the browser that
// the command leaves running, which then dies of SIGPIPE (or keeps a pipe open) once we stop
// reading; the null device avoids both.
#include "util/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "rt/process.hpp"
#include "util/env.hpp"

extern char** environ;

namespace kiv {
namespace {

std::string io_error_text(int code) {
    return std::error_code(code, std::system_category()).message() + " (os error " +
           std::to_string(code) + ")";
}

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

// Runs one command line to its exit; the failure when it cannot run or does not exit with 0.
std::optional<Failure> run_command(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Failure{BrowserError{io_error_text(rc)}, rc == ENOENT};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return Failure{BrowserError{io_error_text(errno)}};
        }
    }
    rt::ExitStatus exit{status};
    if (!exit.success()) return Failure{BrowserError{argv[0] + " failed with " + exit.text()}};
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

Status<BrowserError> open_in_default_browser(const std::string& url) {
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
