// The platform-independent part of child processes; the backend (rt/process_backend.hpp)
// starts and watches them.
#include "rt/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <utility>

#include "rt/process_backend.hpp"

namespace kiv::rt {

using detail::errno_code;
using detail::Fd;
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

// True for a NUL anywhere in the string, its last character included; an empty string gives false.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

const char* process_backend_name() { return detail::backend_name(); }

// Each signal the platform's headers define maps to its macro name. SIGSTKFLT, SIGPWR, SIGEMT and
// SIGINFO are listed only where defined, so one number can have a name on one platform and get
// nullptr on another. Any number not listed, real-time signals included, gives nullptr.
const char* signal_name(int signal) {
    switch (signal) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGILL:
            return "SIGILL";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGKILL:
            return "SIGKILL";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGALRM:
            return "SIGALRM";
        case SIGTERM:
            return "SIGTERM";
#ifdef SIGSTKFLT
        case SIGSTKFLT:
            return "SIGSTKFLT";
#endif
        case SIGCHLD:
            return "SIGCHLD";
        case SIGCONT:
            return "SIGCONT";
        case SIGSTOP:
            return "SIGSTOP";
        case SIGTSTP:
            return "SIGTSTP";
        case SIGTTIN:
            return "SIGTTIN";
        case SIGTTOU:
            return "SIGTTOU";
        case SIGURG:
            return "SIGURG";
        case SIGXCPU:
            return "SIGXCPU";
        case SIGXFSZ:
            return "SIGXFSZ";
        case SIGVTALRM:
            return "SIGVTALRM";
        case SIGPROF:
            return "SIGPROF";
        case SIGWINCH:
            return "SIGWINCH";
        case SIGIO:
            return "SIGIO";
#ifdef SIGPWR
        case SIGPWR:
            return "SIGPWR";
#endif
        case SIGSYS:
            return "SIGSYS";
#ifdef SIGEMT
        case SIGEMT:
            return "SIGEMT";
#endif
#ifdef SIGINFO
        case SIGINFO:
            return "SIGINFO";
#endif
        default:
            return nullptr;
    }
}

namespace {

// The number always comes first, and the name is added in parentheses only when signal_name knows
// it: 9 gives "9 (SIGKILL)", while a number without a name gives only its digits.
std::string signal_text(int signal) {
    std::string text = std::to_string(signal);
    if (const char* name = signal_name(signal)) {
        text += " (";
        text += name;
        text += ")";
    }
    return text;
}

}  // namespace

// Killed, stopped and continued statuses all fail WIFEXITED, so only a normal exit with code 0
// counts as a success.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

// The wait macros are tested in the order exited, signalled, stopped, continued, and the first
// match decides the text. A raw value that none of them matches is printed as its plain number.
std::string ExitStatus::text() const {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        std::string text = "signal: " + signal_text(WTERMSIG(raw));
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(raw)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(raw));
    if (WIFCONTINUED(raw)) return "continued (WIFCONTINUED)";
    return "unrecognised wait status: " + std::to_string(raw);
}

// The child's state lives on the heap, so a ChildProcess moves by moving one pointer. The pid is
// copied out of the watch at spawn, so pid() still answers after the watch has been reset.
struct ChildProcess::State {
    State(const asio::any_io_executor& ex, std::unique_ptr<detail::ChildWatch> w)
        : watch(std::move(w)), out(ex), err(ex) {}

    // Null once the exit was collected or the child was handed to the runtime.
    std::unique_ptr<detail::ChildWatch> watch;
    pid_t pid = 0;
    // Both descriptors stay unopened with ChildOutput::null_device, because spawn assigns them
    // only from pipe read ends.
    stream_descriptor out;
    stream_descriptor err;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

// The previous state is moved into a temporary, which is destroyed at the end of the block. An
// uncollected old child therefore gets SIGKILL and is detached, just as in the destructor. The
// self-check keeps an object from killing its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        ChildProcess old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

// A moved-from object, or one whose child was already collected or detached, has no watch and does
// nothing here.
ChildProcess::~ChildProcess() {
    if (!state_ || !state_->watch) return;
    kill();
    detach();
}

Result<ChildProcess, std::error_code> ChildProcess::spawn(const asio::any_io_executor& ex,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          ChildOutput output) {
    // A NUL would silently cut the program name or an argument short.
    if (has_nul(program)) return err(errno_code(EINVAL));
    for (const auto& a : args) {
        if (has_nul(a)) return err(errno_code(EINVAL));
    }

    // The null input is opened first. With pipes, the write ends go to the child and the read ends
    // stay here.
    Fd null_in, out_r, out_w, err_r, err_w;
    if (auto ec = detail::open_null_device(null_in, O_RDONLY)) return err(ec);
    if (output == ChildOutput::pipes) {
        if (auto ec = detail::make_pipe(out_r, out_w)) return err(ec);
        if (auto ec = detail::make_pipe(err_r, err_w)) return err(ec);
    } else {
        if (auto ec = detail::open_null_device(out_w, O_WRONLY)) return err(ec);
    }
    // With null_device, stderr reuses out_w, so both streams share one /dev/null descriptor and
    // err_w is never opened.
    const int stderr_fd = output == ChildOutput::pipes ? err_w.get() : out_w.get();
    const detail::StartRequest request{&program, &args, null_in.get(), out_w.get(), stderr_fd};
    auto started = detail::start_child(ex, request);
    if (!started) return err(started.error());

    auto state = std::make_unique<State>(ex, std::move(*started));
    // The pid is read now and kept, because watch is reset once the exit is collected.
    state->pid = state->watch->pid();
    // Handed over only once nothing can fail any more.
    if (out_r.get() >= 0) state->out.assign(out_r.release());
    if (err_r.get() >= 0) state->err.assign(err_r.release());
    return ChildProcess(std::move(state));
}

// These accessors do not check state_, unlike kill and detach, so they need an object that was not
// moved from.
pid_t ChildProcess::pid() const { return state_->pid; }
stream_descriptor& ChildProcess::stdout_pipe() { return state_->out; }
stream_descriptor& ChildProcess::stderr_pipe() { return state_->err; }

void ChildProcess::close_pipes() {
    // Close errors are discarded, and both pipes are always attempted.
    boost::system::error_code ignored;
    state_->out.close(ignored);
    state_->err.close(ignored);
}

void ChildProcess::kill() {
    if (state_ && state_->watch) state_->watch->kill();
}

void ChildProcess::detach() {
    if (!state_ || !state_->watch) return;
    close_pipes();
    // The raw pointer is taken before the move, since state_->watch is null once
    // collect_in_background receives its ownership.
    detail::ChildWatch* watch = state_->watch.get();
    watch->collect_in_background(std::move(state_->watch));
}

// The watch is dropped only on success or ECHILD. Any other error keeps it, so a later wait, kill
// or the destructor still reaches the child.
asio::awaitable<Result<ExitStatus, std::error_code>> ChildProcess::wait() {
    using R = Result<ExitStatus, std::error_code>;
    if (!state_->watch) co_return R(err(errno_code(ECHILD)));
    auto waiting = state_->watch->wait();
    R status = co_await std::move(waiting);
    // Collected, or lost for good (ECHILD): nothing left to kill or collect either way.
    if (status || status.error() == std::errc::no_child_process) state_->watch.reset();
    co_return status;
}

Result<std::optional<ExitStatus>, std::error_code> ChildProcess::wait_blocking_for(
    std::chrono::milliseconds limit) {
    using R = Result<std::optional<ExitStatus>, std::error_code>;
    if (!state_->watch) return R(err(errno_code(ECHILD)));
    R status = state_->watch->wait_blocking_for(limit);
    // There are three outcomes. A status drops the watch. nullopt, meaning the limit passed while
    // the child still runs, keeps the watch. Among errors, only ECHILD drops it.
    if ((status && *status) || (!status && status.error() == std::errc::no_child_process)) {
        state_->watch.reset();
    }
    return status;
}

}  // namespace kiv::rt
