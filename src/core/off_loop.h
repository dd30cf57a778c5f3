#pragma once

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace halcyra {

namespace detail {

template <typename Result>
struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <typename Result>
QCoro::Task<Result> awaitOutcome(QFuture<Outcome<Result>> future) {
    Outcome<Result> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*outcome.value);
}

}  // namespace detail

// Runs blocking work on Qt's thread pool and resumes the caller on its own thread with the
// result, or rethrows the work's failure there.
// GCC 12 destroys a capturing lambda twice when it is a temporary inside a co_await
// expression: inside a coroutine, keep the task in a variable first and co_await that.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> offLoop(Work work) {
    using Result = std::invoke_result_t<Work>;
    return detail::awaitOutcome<Result>(QtConcurrent::run([work = std::move(work)]() mutable {
        detail::Outcome<Result> outcome;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    }));
}

}  // namespace halcyra
