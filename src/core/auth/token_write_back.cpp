#include "auth/token_write_back.hpp"

namespace kiv {

boost::asio::awaitable<Status<SecretsWriteError>> TokenWriteBack::operator()(
    OAuthSession session) const {
    if (!write_) co_return Unit{};
    // The callable stays alive for the whole write even if this handle goes away meanwhile.
    const std::shared_ptr<const Function> write = write_;
    auto task = (*write)(std::move(session));
    co_return co_await std::move(task);
}

}  // namespace kiv
