// Opening a URL in the user's web browser: the commands of $BROWSER (a ":"-separated list, "%s"
// standing for the URL, else the URL appended), then xdg-open, gio open and x-www-browser, each
// run without a shell, with the standard streams on the null device and no other descriptor,
// until one starts and does not fail at once (within a fifth of a second). The command is not
// waited for: it is reaped in the background when it exits. Only an absolute http or https URL
// is ever opened.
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

// True for an absolute http or https URL with a host and nothing a browser could read as an
// option or a command line could split: the only URLs handed to a browser.
bool is_openable_url(const std::string& url);

// The launcher of the system: tries browser_commands in order.
Status<BrowserError> open_in_default_browser(const std::string& url);

}  // namespace kiv
