// The token operations behind the module functions and methods, each in its blocking form and
// its awaitable form. Every function needs the interpreter lock.
#pragma once

#include "auth/session.hpp"
#include "ref.hpp"

namespace kiv::py {

// A new access token requested by the session's grant, as a SecretAccessToken object; the session
// is a copy and is dropped afterwards, so nothing is stored or written back.
Ref request_access_token_blocking(OAuthSession session);
// The same as an awaitable of the calling thread's running loop.
Ref request_access_token_awaitable(OAuthSession session);

}  // namespace kiv::py
