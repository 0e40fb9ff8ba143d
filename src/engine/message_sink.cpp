/*
 * A one-shot answer slot: the first answer or release fills it under the mutex and wakes the
 * waiters, and it is not emptied again, so later waits return at once.
 */
#include "engine/message_sink.h"

namespace quorben::engine {

void MessageReply::answer(MessageAnswer a) {
    {
        std::lock_guard lock(mutex_);
        if (answer_) return;
        answer_ = a;
    }
    cv_.notify_all();
}

void MessageReply::release() { answer(MessageAnswer::Released); }

MessageAnswer MessageReply::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return answer_.has_value(); });
    return *answer_;
}

bool MessageReply::done() const {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
}

} // namespace quorben::engine
