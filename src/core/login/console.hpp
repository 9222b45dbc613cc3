// What the interactive logins touch outside their own code: the console (prompts on standard
// output, warnings on standard error, each line written and flushed whole, so lines from the
// login and from the redirect listener's tasks never interleave), the browser launcher and the
// HTTP transport. Tests replace them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "login/browser_launcher.hpp"
#include "net/http_transport.hpp"

namespace kiv {

class Console {
  public:
    // The process's standard output and standard error (through the host's sink when it has
    // one: util/standard_streams.hpp).
    static Console standard();
    // Lines collected in memory (tests); read them with out_text() and err_text().
    static Console capture();

    // Writes the line and a line feed, then flushes. Control characters (C0, DEL and C1) are
    // left out: lines carry server data, which must not drive the terminal.
    void out_line(const std::string& line) const;
    void err_line(const std::string& line) const;

    // What a capture console has collected so far; empty for the standard one.
    std::string out_text() const;
    std::string err_text() const;

    struct State;

  private:
    explicit Console(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// The line as the console writes it: without control characters, ill-formed UTF-8 as U+FFFD.
std::string printable_line(std::string_view line);

struct LoginIo {
    Console console = Console::standard();
    BrowserLauncher open_browser = open_in_default_browser;
    // Every request of the login, discovery included. Empty: discovery on a client of the default
    // options, the flow's own requests on a client of kLoginClientOptions, each built when the
    // login first needs it.
    HttpTransport http;
};

}  // namespace kiv
