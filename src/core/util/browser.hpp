// Opening a URL in the user's web browser: the commands of $BROWSER (a ":"-separated list, "%s"
// standing for the URL, else the URL appended), then xdg-open, gio open and x-www-browser, each
// run without a shell and with the standard streams on the null device, until one exits with
// status 0. Blocks the calling thread until the command that opens the browser has exited.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kiv {

// Why no browser could be opened: the last candidate's failure, as an I/O error text.
struct BrowserError {
    std::string text;
    const std::string& message() const { return text; }
};

// Opens one URL; tests inject a fake one so that no real browser is ever started.
using BrowserLauncher = std::function<Status<BrowserError>(const std::string& url)>;

// The candidate command lines for a URL, in the order they are tried; `browser_env` is the
// value of $BROWSER when it is set and valid UTF-8.
std::vector<std::vector<std::string>> browser_commands(const std::string& url,
                                                       const std::string* browser_env);

// The launcher of the system: tries browser_commands in order.
Status<BrowserError> open_in_default_browser(const std::string& url);

}  // namespace kiv
