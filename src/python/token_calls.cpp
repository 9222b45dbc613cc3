#include "token_calls.hpp"

#include "asyncio_bridge.hpp"
#include "blocking_bridge.hpp"
#include "classes.hpp"

namespace kiv::py {
namespace {

boost::asio::awaitable<Result<SecretAccessToken, PythonError>> request_access_token_body(
    OAuthSession session) {
    OAuthSession copy = oauth_session_clone(session);
    Result<SecretAccessToken, TokenError> token = co_await copy.refresh_access_token();
    if (!token) co_return err(token_error_to_python_exception(std::move(token).error()));
    co_return SecretAccessToken(token->expose());
}

Ref access_token_to_python(SecretAccessToken token) { return to_python(std::move(token)); }

// Starts `body` for an awaitable of the calling thread's running loop and returns the awaitable.
template <class T, class Convert>
Ref awaitable_of(boost::asio::awaitable<Result<T, PythonError>> body, Convert convert) {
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

}  // namespace kiv::py
