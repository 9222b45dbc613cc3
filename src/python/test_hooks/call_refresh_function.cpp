// Test hook (see hooks.cpp): calls a Python refresh function from tasks on the runtime's worker
// threads, several at once.
#include "ref.hpp"

#include <latch>
#include <variant>
#include <vector>

#include "boundary.hpp"
#include "classes.hpp"
#include "rt/task.hpp"
#include "test_hooks/hooks.hpp"
#include "type_support.hpp"
#include "util/invariant.hpp"

namespace kiv::py {
namespace {

struct Token {
    std::string text;
};
struct Failure {
    std::string message;
};
struct Violation {
    std::string message;
};
using Outcome = std::variant<std::monostate, Token, Failure, Violation>;

boost::asio::awaitable<void> call_repeatedly(RefreshFunction function, AuthServer auth_server,
                                             int calls, Outcome* outcomes) {
    for (int i = 0; i < calls; ++i) {
        AuthServer argument = auth_server;
        try {
            boost::asio::awaitable<RefreshResult> task = (*function)(std::move(argument));
            RefreshResult result = co_await std::move(task);
            if (result) {
                outcomes[i] = Token{std::move(result).value()};
            } else {
                outcomes[i] = Failure{result.error().message};
            }
        } catch (const InvariantViolation& violation) {
            outcomes[i] = Violation{violation.what()};
        }
    }
    // Dropped before the task completes, so the caller sees the release when it resumes.
    function.reset();
}

Ref outcome_to_python(const Outcome& outcome) {
    if (const auto* token = std::get_if<Token>(&outcome)) return utf8_to_str(token->text);
    const char* kind = std::holds_alternative<Failure>(outcome) ? "failure" : "invariant";
    const std::string& message = std::holds_alternative<Failure>(outcome)
                                     ? std::get<Failure>(outcome).message
                                     : std::get<Violation>(outcome).message;
    Ref text = utf8_to_str(message);
    return check(Py_BuildValue("(sO)", kind, text.get()));
}

}  // namespace
}  // namespace kiv::py

// `source` is an ExternallyManaged instance, or any callable, from which a new refresh function
// is made whose only holders are the tasks (so its last holder is a runtime thread). Each of
// `tasks` runtime tasks calls it `calls` times with a copy of `auth_server`; the interpreter lock
// is released while they run. Returns the outcomes: the token str, or ("failure" | "invariant",
// message).
KIV_TEST_HOOK PyObject* kiv_testing_call_refresh_function_from_tasks(PyObject* source,
                                                                     PyObject* auth_server,
                                                                     int tasks, int calls) {
    using namespace kiv;
    using namespace kiv::py;
    return guard([&] {
        RefreshFunction function;
        if (PyObject_TypeCheck(source, externally_managed_type_object())) {
            function = as_box<Box<ExternallyManaged>>(source)->value.refresh_function;
        } else {
            function = make_python_refresh_function(Ref::borrow(source));
        }
        AuthServer server = extract_auth_server_argument(auth_server);
        std::vector<Outcome> outcomes(static_cast<std::size_t>(tasks * calls));
        {
            // Waiting on the latch must not hold the interpreter lock the tasks need.
            GilRelease unlocked;
            std::latch finished(tasks);
            for (int t = 0; t < tasks; ++t) {
                rt::spawn(call_repeatedly(function, server, calls, &outcomes[t * calls]),
                          [&finished](rt::TaskResult<Unit>) { finished.count_down(); });
            }
            function.reset();
            finished.wait();
        }
        Ref list = check(PyList_New(0));
        for (const Outcome& outcome : outcomes) {
            Ref item = outcome_to_python(outcome);
            check_status(PyList_Append(list.get(), item.get()));
        }
        return list;
    });
}
