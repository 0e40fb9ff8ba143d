// A queue from worker threads to one owner thread that rings the owner once
// per batch. Workers push and never wait on the owner; the first push after
// the owner last took the queue calls `wake`, later ones do not, so a front
// end that posts one drain per wake gets one drain per batch. The owner takes
// everything queued on its own thread and hands it on there: nothing a worker
// pushes reaches a view on the worker's thread.
//
// The port runner's events and the chip information tools' view calls go
// through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace quorben::engine {

template <typename T>
class WakeQueue {
public:
    // Called on a worker thread; must return at once (post a call to the
    // owner's thread, notify a condition).
    explicit WakeQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
    WakeQueue(const WakeQueue&) = delete;
    WakeQueue& operator=(const WakeQueue&) = delete;

    // Any thread.
    void push(T item) {
        bool ring = false;
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(std::move(item));
            ring = !std::exchange(wake_pending_, true);
        }
        cv_.notify_all();
        if (!ring) return;
        std::lock_guard guard(wake_mutex_);
        if (!closed_ && wake_) wake_();
    }

    // The owner: everything queued so far, oldest first; the next push rings again.
    std::deque<T> take() {
        std::deque<T> out;
        std::lock_guard guard(mutex_);
        out.swap(queue_);
        wake_pending_ = false;
        return out;
    }

    // Blocks until something is queued or `timeout` passed: for an owner
    // without an event loop.
    void wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    }

    // No wake call from now on; returns once none is under way, so that the
    // owner may go while workers still push.
    void close() {
        std::lock_guard guard(wake_mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool wake_pending_ = false; // wake() was called and the owner has not taken the queue since

    // Held around every wake() call, and by close().
    std::mutex wake_mutex_;
    bool closed_ = false;
    std::function<void()> wake_;
};

} // namespace quorben::engine
