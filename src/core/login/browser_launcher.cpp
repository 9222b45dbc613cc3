// The browser launcher. Not rt::ChildProcess: its pipes would be inherited by the browser that
// the command leaves running, which then dies of SIGPIPE (or keeps a pipe open) once we stop
// reading; the null device avoids both. A command is watched only briefly: a browser may stay
// open for hours, and the login must not wait for it.
#include "login/browser_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "net/url.hpp"
#include "rt/process.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

extern char** environ;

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
std::optional<Failure> run_command(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // A browser that stays open must not hold the redirect listener's port or any other
    // descriptor of this process.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
    if (rc != 0) return Failure{BrowserError{os_error_text(rc)}, rc == ENOENT};

    const int pidfd = rt::open_pidfd(pid);
    if (pidfd >= 0) {
        pollfd watch{pidfd, POLLIN, 0};
        int ready = 0;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuickFailureMillis);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR) break;
        }
        if (ready <= 0) {
            // Still running: this is the browser (or its launcher), left to run on its own.
            rt::reap_in_background(pid, pidfd);
            return std::nullopt;
        }
        ::close(pidfd);
    }
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) break;
        if (errno == EINTR) continue;
        // Collected by the application itself (SIGCHLD ignored): its outcome is unknown.
        if (errno == ECHILD) return std::nullopt;
        return Failure{BrowserError{os_error_text(errno)}};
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
