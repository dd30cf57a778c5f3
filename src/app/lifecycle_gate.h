#pragma once

#include <QObject>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <utility>

namespace halcyra {

// Lets one lifecycle operation run at a time, the others waiting in arrival order. Operations
// wait on the event loop; nothing blocks.
class LifecycleGate {
public:
    // Held for the duration of one operation; releasing hands the gate to the next in line.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(LifecycleGate* gate) : gate_(gate) {}
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::exchange(other.gate_, nullptr);
            }
            return *this;
        }
        ~Hold() { release(); }
        void release() {
            if (auto* gate = std::exchange(gate_, nullptr))
                gate->handOver();
        }

    private:
        LifecycleGate* gate_ = nullptr;
    };

    struct Awaiter {
        LifecycleGate* gate;
        bool await_ready() const noexcept {
            if (gate->busy_)
                return false;
            gate->busy_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { gate->waiting_.push_back(waiter); }
        Hold await_resume() const noexcept { return Hold(gate); }
    };

    Awaiter acquire() { return Awaiter{this}; }
    bool busy() const { return busy_; }

private:
    void handOver() {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        // The gate stays taken; the next operation resumes from the event loop, not from
        // inside the one that is ending.
        const std::coroutine_handle<> next = waiting_.front();
        waiting_.pop_front();
        QTimer::singleShot(0, &context_, [next] { next.resume(); });
    }

    bool busy_ = false;
    std::deque<std::coroutine_handle<>> waiting_;
    QObject context_;
};

}  // namespace halcyra
