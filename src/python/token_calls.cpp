/*
 * Runs three token operations, each from one coroutine body whose Result carries a PythonError,
 * with TokenError failures already turned into Python exceptions inside the body. The blocking
 * form hands the body to a worker-loop runner and converts the value it returns. The awaitable
 * form goes through awaitable_of, which checks the gate, prepares a future for the calling
 * thread's running loop and starts the body as a bridged task with a converter. The bearer-token
 * operation instead passes a BearerTokenWork object, which offers both an immediate check and a
 * task body, to the work variants of the same runners.
 */
#include "token_calls.hpp"

#include "asyncio_bridge.hpp"
#include "blocking_bridge.hpp"
#include "classes.hpp"
#include "gate.hpp"

namespace kiv::py {
namespace {

using TokenResult = Result<SecretAccessToken, PythonError>;

boost::asio::awaitable<TokenResult> request_access_token_body(OAuthSession session) {
    // The refresh runs on a clone, and only the token it returns is kept; the clone, and anything
    // the refresh changed in it, is gone when the body ends.
    OAuthSession copy = oauth_session_clone(session);
    Result<SecretAccessToken, TokenError> token = co_await copy.refresh_access_token();
    if (!token) co_return err(token_error_to_python_exception(std::move(token).error()));
    co_return SecretAccessToken(token->expose());
}

boost::asio::awaitable<Result<OAuthSession, PythonError>> get_oauth_session_body(
    std::optional<TokenDispatcher> dispatcher) {
    // A missing dispatcher becomes a failed Result rather than a throw, so it comes out the same
    // way as every other failure of the body.
    if (!dispatcher) {
        co_return err(token_error_to_python_exception(TokenError(TokenError::NoRefreshToken{})));
    }
    OAuthSession session = co_await dispatcher->read_session();
    co_return session;
}

// This is a named function because to_python is overloaded, and an overload set cannot be passed
// as the converter.
Ref access_token_to_python(SecretAccessToken token) { return to_python(std::move(token)); }

// The bearer-token call's work: what get_bearer_access_token_body needs of the configuration (the
// dispatcher's handles and the write-back), not a copy of all of it. A token that is valid now is
// answered on the worker without a task.
class BearerTokenWork {
  public:
    explicit BearerTokenWork(const ClientConfiguration& configuration)
        : dispatcher_(configuration.oauth_session), write_back_(configuration.write_back) {}

    // nullopt means the task is needed: either there is no dispatcher, which body then reports as
    // NoCredentials, or no token is valid at this moment.
    std::optional<TokenResult> try_now() {
        if (!dispatcher_) return std::nullopt;
        std::optional<SecretAccessToken> token = dispatcher_->valid_token_now();
        if (!token) return std::nullopt;
        return TokenResult(std::move(*token));
    }

    // Rvalue-qualified: the dispatcher and the write-back move into the task, so the object is
    // spent afterwards and body may be called at most once.
    boost::asio::awaitable<TokenResult> body() && {
        return body(std::move(dispatcher_), std::move(write_back_));
    }

  private:
    // As get_bearer_access_token_body; the task owns the dispatcher's handles until it ends.
    static boost::asio::awaitable<TokenResult> body(std::optional<TokenDispatcher> dispatcher,
                                                    TokenWriteBack write_back) {
        if (!dispatcher) {
            co_return err(token_error_to_python_exception(TokenError(TokenError::NoCredentials{})));
        }
        auto task = dispatcher->validate_or_refresh_borrowed(std::move(write_back));
        Result<SecretAccessToken, TokenError> token = co_await std::move(task);
        if (!token) co_return err(token_error_to_python_exception(std::move(token).error()));
        co_return std::move(*token);
    }

    std::optional<TokenDispatcher> dispatcher_;
    TokenWriteBack write_back_;
};

// Starts `body` for an awaitable of the calling thread's running loop and returns the awaitable.
template <class T, class Convert>
Ref awaitable_of(boost::asio::awaitable<Result<T, PythonError>> body, Convert convert) {
    // The gate is checked before the running loop is looked up, so a closed gate is reported even
    // when no loop is running.
    if (!gate_open()) raise_gate_closed();
    TaskLocals locals = running_loop_locals();
    PreparedFuture prepared = prepare_future(locals);
    start_bridged_task<T>(prepared, std::move(body), std::move(convert));
    return std::move(prepared.awaitable);
}

}  // namespace

Ref request_access_token_blocking(OAuthSession session) {
    auto body = request_access_token_body(std::move(session));
    return to_python(run_blocking_on_worker_loop<SecretAccessToken>(std::move(body)));
}

Ref request_access_token_awaitable(OAuthSession session) {
    auto body = request_access_token_body(std::move(session));
    return awaitable_of<SecretAccessToken>(std::move(body), access_token_to_python);
}

Ref get_oauth_session_blocking(std::optional<TokenDispatcher> dispatcher) {
    auto body = get_oauth_session_body(std::move(dispatcher));
    return oauth_session_into_python(run_blocking_on_worker_loop<OAuthSession>(std::move(body)));
}

Ref get_oauth_session_awaitable(std::optional<TokenDispatcher> dispatcher) {
    auto body = get_oauth_session_body(std::move(dispatcher));
    return awaitable_of<OAuthSession>(std::move(body), oauth_session_into_python);
}

Ref get_bearer_access_token_blocking(const ClientConfiguration& configuration) {
    BearerTokenWork work(configuration);
    return to_python(run_blocking_work_on_worker_loop<SecretAccessToken>(std::move(work)));
}

Ref get_bearer_access_token_awaitable(const ClientConfiguration& configuration) {
    // The same steps as awaitable_of, but with start_bridged_work, because a work object rather
    // than a bare body is handed over.
    if (!gate_open()) raise_gate_closed();
    BearerTokenWork work(configuration);
    TaskLocals locals = running_loop_locals();
    PreparedFuture prepared = prepare_future(locals);
    start_bridged_work<SecretAccessToken>(prepared, std::move(work), access_token_to_python);
    return std::move(prepared.awaitable);
}

}  // namespace kiv::py
