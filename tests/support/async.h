#pragma once

#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace halcyra::testing {

using namespace std::chrono_literals;

namespace detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome.value.emplace(co_await task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// A hung await must fail the run fast rather than block it until the CI time-out.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [limit] {
            std::fprintf(stderr, "A task did not finish within %lld ms\n",
                         static_cast<long long>(limit.count()));
            std::abort();
        });
        timer_.start(limit);
    }

private:
    QTimer timer_;
};

}  // namespace detail

// Runs a task to its end on the event loop (QCoro::waitFor) and gives its value, or rethrows
// its failure.
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = 20s) {
    detail::Watchdog watchdog(limit);
    auto outcome = QCoro::waitFor(detail::capture(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

// Lets the event loop run until the condition holds; false when the limit passed first.
inline QCoro::Task<bool> eventually(std::function<bool()> condition,
                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            co_return false;
        co_await QCoro::sleepFor(2ms);
    }
    co_return true;
}

inline bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = 10s) {
    return await(eventually(std::move(condition), limit), limit + 5s);
}

// Lets the event loop run for a while.
inline void spin(std::chrono::milliseconds duration) {
    await(QCoro::sleepFor(duration));
}

}  // namespace halcyra::testing
