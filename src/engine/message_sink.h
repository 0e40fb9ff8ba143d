// Message boxes of the jobs. The engine knows no windows: it hands a request
// to a sink and waits for the answer. The GUI's sink shows a modal box on the
// GUI thread (CallAfter) and answers when the operator closes it; the headless
// tool's sink prints a line and answers at once. A stop releases a waiting
// worker even if the box is still open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorben::engine {

enum class MessageIcon { Error, Warning, Information, Question };
enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageAnswer { Ok, Cancel, Yes, No, Released /* stop released the worker unanswered */ };

struct MessageRequest {
    std::string text;    // "2-sync fail", with the \r of the numbered texts
    std::string caption; // the port name
    MessageIcon icon = MessageIcon::Error;
    MessageButtons buttons = MessageButtons::Ok;
};

// One pending box, shared between the worker that waits and the thread that answers.
class MessageReply {
public:
    // Any thread; the first answer counts, later ones are ignored.
    void answer(MessageAnswer a);
    // The engine's stop calls this: the worker stops waiting.
    void release();
    // Worker: blocks until answered or released.
    MessageAnswer wait();
    bool done() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<MessageAnswer> answer_;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Called on the worker thread. Must not block until the box is closed:
    // hand the request to the thread that shows it and return; that thread
    // calls reply->answer() when the operator has answered.
    virtual void show(const MessageRequest& request, std::shared_ptr<MessageReply> reply) = 0;
};

} // namespace quorben::engine
