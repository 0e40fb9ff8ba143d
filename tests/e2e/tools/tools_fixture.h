// Virtual chips (tests/support/virtual_chip.h) with known flash contents for
// the chip information tools,
// a view that records what the page would show, and a working folder to
// run in (the tools write below the current directory).
#pragma once

#include "temp_dir.h"
#include "test_files.h"
#include "tools/chip_info_tool.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorben::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tools::LineLevel;

inline Bytes random_flash(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A chip whose flash holds random bytes from the start.
struct ToolChip {
    ToolChip(const std::string& model, const std::string& mac, bool pace = false, std::vector<std::string> extra = {})
        : flash(random_flash(4 * 1024 * 1024, 7)),
          chip(model, {.pace = pace, .mac = mac, .flash_contents = flash, .extra = std::move(extra)}) {}
    // Powers the chip off, burns `key_text` ("00 11 ...", 32 bytes) into
    // `block` with the `fields` given, read protection left off (a chip lost
    // between its key burn and its protection), and powers it on again.
    void burn_unprotected_key(const std::string& block, const nlohmann::json& fields, const std::string& key_text) {
        chip.power_off();
        nlohmann::json fuses = chip.efuses();
        fuses["blocks"][block] = key_text;
        for (const auto& [name, value] : fields.items()) fuses["fields"][name] = value;
        write_text(chip.state() / "efuse.json", fuses.dump(2));
        chip.power_on();
    }
    const std::string& port() const { return chip.port(); }
    Bytes region(std::size_t offset, std::size_t len) const {
        return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(offset),
                     flash.begin() + static_cast<std::ptrdiff_t>(offset + len));
    }

    Bytes flash; // what the chip held at the start
    VirtualChip chip;
};

// 32 key bytes in the eFuse block text form, none of them zero.
inline std::string key_block_text() {
    std::string text;
    char byte[4];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(byte, sizeof byte, "%s%02x", i ? " " : "", (0x3b + 29 * i) & 0xff);
        text += byte;
    }
    return text;
}

struct Line {
    LineLevel level;
    std::string text;
    bool operator==(const Line&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << tools::level_name(l.level) << ": " << l.text;
}

// What the page would show since its log was last cleared, and the button
// changes, with the threads the view was called on. With a tool to drain
// (drains_from), its waits drain it on the waiting thread, as the page's
// event loop does.
class RecordingView final : public tools::ChipInfoView, public tools::ToolReport {
public:
    void drains_from(tools::ChipInfoTool& tool) { tool_ = &tool; }

    void show_line(LineLevel level, const std::string& text) override {
        note_thread();
        add({level, text});
    }
    void line(LineLevel level, const std::string& text) override { add({level, text}); }
    void progress(std::uint64_t done, std::uint64_t total) override {
        add({LineLevel::Info, tools::progress_text(done, total)});
    }
    void set_actions_enabled(bool enabled) override {
        note_thread();
        std::lock_guard lock(m_);
        (enabled ? enables_ : disables_)++;
        cv_.notify_all();
    }
    void clear_log() override {
        note_thread();
        std::lock_guard lock(m_);
        lines_.clear();
    }
    void open_folder(const std::string& folder) override {
        note_thread();
        std::lock_guard lock(m_);
        folders_.push_back(folder);
    }
    std::set<std::thread::id> view_threads() const {
        std::lock_guard lock(m_);
        return threads_;
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }
    std::vector<std::string> folders() const {
        std::lock_guard lock(m_);
        return folders_;
    }
    int disables() const {
        std::lock_guard lock(m_);
        return disables_;
    }
    // Waits (generously) until `n` actions have ended.
    bool wait_ended(int n, std::chrono::seconds limit = std::chrono::seconds(120)) {
        return wait(limit, [&] { return enables_ >= n; });
    }
    // Waits until a progress line "N (P %)" with N >= at_least was shown.
    bool wait_progress(std::uint64_t at_least, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait(limit, [&] {
            for (const Line& l : lines_) {
                const auto space = l.text.find(" (");
                if (l.text.ends_with(" %)") && space != std::string::npos &&
                    std::strtoull(l.text.substr(0, space).c_str(), nullptr, 10) >= at_least)
                    return true;
            }
            return false;
        });
    }
    bool has(const Line& l) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), l) != all.end();
    }

private:
    // `done` is called with m_ held.
    template <typename Done>
    bool wait(std::chrono::seconds limit, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m_);
        while (!done()) {
            if (tool_ == nullptr) return cv_.wait_until(lock, deadline, done);
            if (std::chrono::steady_clock::now() > deadline) return false;
            lock.unlock();
            tool_->wait_for_events(std::chrono::milliseconds(20));
            tool_->drain();
            lock.lock();
        }
        return true;
    }
    void note_thread() {
        std::lock_guard lock(m_);
        threads_.insert(std::this_thread::get_id());
    }
    void add(Line l) {
        std::lock_guard lock(m_);
        lines_.push_back(std::move(l));
        cv_.notify_all();
    }
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    std::vector<std::string> folders_;
    int enables_ = 0;
    int disables_ = 0;
    std::set<std::thread::id> threads_;
    tools::ChipInfoTool* tool_ = nullptr;
};

// Runs the test in a fresh working folder.
class InWorkFolder {
public:
    InWorkFolder() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
    ~InWorkFolder() { fs::current_path(old_); }
    InWorkFolder(const InWorkFolder&) = delete;
    InWorkFolder& operator=(const InWorkFolder&) = delete;
    const fs::path& path() const { return dir_.path(); }
    std::vector<fs::path> files_in(const std::string& folder) const {
        std::vector<fs::path> out;
        if (!fs::exists(dir_.path() / folder)) return out;
        for (const auto& e : fs::directory_iterator(dir_.path() / folder)) out.push_back(e.path());
        return out;
    }

private:
    TempDir dir_;
    fs::path old_;
};

} // namespace quorben::test
