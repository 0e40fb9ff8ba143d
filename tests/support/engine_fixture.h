// Runs each test in a fresh working directory, as the program runs in its own.
#pragma once

#include "config/tool_path.h"
#include "engine/message_sink.h"
#include "temp_dir.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace quorben::engine::testing {

class InWorkDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        quorben::config::init_path_dict();
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    // Writes a settings file of the chip before the engine is built.
    static void write_conf(const std::string& chip_dir, const std::string& file, const std::string& text) {
        quorben::test::write_text(std::filesystem::path("configure") / chip_dir / file, text);
    }

    quorben::test::TempDir dir_;
    std::filesystem::path old_;
};

// Records every box and answers it at once (or never, when `hold` is set).
class RecordingSink : public MessageSink {
public:
    explicit RecordingSink(bool hold = false) : hold_(hold) {}
    void show(const MessageRequest& request, std::shared_ptr<MessageReply> reply) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!hold_)
            reply->answer(MessageAnswer::Ok);
        else
            held_.push_back(std::move(reply));
    }
    std::vector<MessageRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool hold_;
    mutable std::mutex mutex_;
    std::vector<MessageRequest> requests_;
    std::vector<std::shared_ptr<MessageReply>> held_;
};

} // namespace quorben::engine::testing
