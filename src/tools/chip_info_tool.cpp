/*
 * Runs each action on a worker thread and brings its output back to the owner's thread. press()
 * delivers old calls, clears the log and starts run() in the action's slot; run() copies the
 * settings, performs the action and pushes closures into queue_, which drain() applies to the
 * view. The mutex guards the settings both sides use, while an atomic flag made for each run tells
 * busy() that the worker has finished. On destruction closing_ signals a running action to give
 * up, and the threads are joined before the members they use disappear.
 */
#include "tools/chip_info_tool.h"

#include "link/chip_table.h"
#include "tools/dump_files.h"

#include <charconv>

namespace quorben::tools {

namespace {

// Order matters in both lists: the front entry is the one selected on the page and the tool's
// starting rate.
constexpr std::array<std::uint32_t, 4> kFirstGenerationBauds{115200, 230400, 460800, 921600};
constexpr std::array<std::uint32_t, 5> kSecondGenerationBauds{115200, 230400, 460800, 576000, 921600};
constexpr int kComPorts = 254;

struct ActionTexts {
    const char* start;
    const char* running;
};

// Indexed by index_of(), as slots_ is, so the rows must keep the enumerators' order, and a new
// ToolAction needs a further entry in both arrays.
constexpr std::array<ActionTexts, 3> kTexts{{
    {"start detect chip...please wait", "detect chip running\xEF\xBC\x81"},
    {"start read flash...please wait", "read flash running\xEF\xBC\x81"},
    {"start read efuse...please wait", "read efuse running\xEF\xBC\x81"},
}};

std::size_t index_of(ToolAction a) { return static_cast<std::size_t>(a); }

// An action's reports are queued for the view; progress as the page's info line.
class ViewReport final : public ToolReport {
public:
    explicit ViewReport(std::function<void(LineLevel, std::string)> post) : post_(std::move(post)) {}
    void line(LineLevel level, const std::string& text) override { post_(level, text); }
    void progress(std::uint64_t done, std::uint64_t total) override {
        post_(LineLevel::Info, progress_text(done, total));
    }

private:
    std::function<void(LineLevel, std::string)> post_;
};

} // namespace

// A name that find_chip() does not know gets the second-generation list. The spans refer to
// constants of static lifetime, so a caller may keep them.
std::span<const std::uint32_t> chip_info_baud_choices(std::string_view chip) {
    const zantool::ChipInfo* info = zantool::find_chip(chip);
    if (info != nullptr && info->first_generation()) return kFirstGenerationBauds;
    return kSecondGenerationBauds;
}

std::vector<std::string> initial_port_entries() {
    std::vector<std::string> entries;
    entries.reserve(kComPorts);
    for (int i = 1; i <= kComPorts; ++i) entries.push_back("COM" + std::to_string(i));
    return entries;
}

std::string port_from_text(std::string_view text) {
    constexpr std::string_view junk = " \r\n";
    const auto first = text.find_first_not_of(junk);
    if (first == std::string_view::npos) return {};
    // For "  COM3 \r\n" first is 2 and the last kept index is 5, so 5 - 2 + 1 = 4 characters
    // remain: "COM3".
    return std::string(text.substr(first, text.find_last_not_of(junk) - first + 1));
}

std::uint32_t baud_from_text(std::string_view text) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits that fit 32 bits: "115200" gives 115200, while "115200 ", an
    // empty text or an overflowing number gives 0.
    return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

ChipInfoTool::ChipInfoTool(std::string chip, ChipInfoView& view, std::function<void()> wake)
    : chip_(std::move(chip)), view_(view), queue_(std::move(wake)) {
    choice_.port = initial_port_entries().front();
    choice_.baud = chip_info_baud_choices(chip_).front();
}

ChipInfoTool::~ChipInfoTool() {
    closing_ = true;
    queue_.close();
    for (Slot& s : slots_)
        if (s.thread.joinable()) s.thread.join();
}

void ChipInfoTool::set_port(std::string port) {
    std::lock_guard lock(mutex_);
    choice_.port = std::move(port);
}

void ChipInfoTool::set_baud(std::uint32_t baud) {
    std::lock_guard lock(mutex_);
    choice_.baud = baud;
}

void ChipInfoTool::set_read_texts(std::string address_text, std::string size_text) {
    std::lock_guard lock(mutex_);
    address_text_ = std::move(address_text);
    size_text_ = std::move(size_text);
}

void ChipInfoTool::set_reset_mode(std::string mode) {
    std::lock_guard lock(mutex_);
    reset_mode_ = std::move(mode);
}

PortChoice ChipInfoTool::port_choice() const {
    std::lock_guard lock(mutex_);
    return choice_;
}

// A finished thread stays joinable until it is joined, so the flag is what tells running from
// ended. The joinable() test must come first, because done is null in a slot that was never
// started.
bool ChipInfoTool::busy(ToolAction action) const {
    const Slot& s = slots_[index_of(action)];
    return s.thread.joinable() && !s.done->load();
}

void ChipInfoTool::drain() {
    for (const ViewCall& call : queue_.take()) call(view_);
}

void ChipInfoTool::wait_for_events(std::chrono::milliseconds timeout) { queue_.wait(timeout); }

void ChipInfoTool::press(ToolAction action) {
    // What an earlier action reported goes before the clear, not after it.
    drain();
    view_.clear_log();
    Slot& slot = slots_[index_of(action)];
    const ActionTexts& texts = kTexts[index_of(action)];
    if (busy(action)) {
        view_.show_line(LineLevel::Error, texts.running);
        return;
    }
    if (slot.thread.joinable()) slot.thread.join(); // ended: returns at once
    // The start line goes first, ahead of anything the worker reports.
    view_.show_line(LineLevel::Info, texts.start);
    // Each run gets a fresh flag. The thread's lambda holds its own shared_ptr to it, so the
    // reference passed to run() stays valid until run() returns.
    slot.done = std::make_shared<std::atomic<bool>>(false);
    slot.thread = std::thread([this, action, done = slot.done] { run(action, *done); });
}

void ChipInfoTool::run(ToolAction action, std::atomic<bool>& done) {
    const auto show_line = [this](LineLevel level, std::string text) {
        post([level, text = std::move(text)](ChipInfoView& v) { v.show_line(level, text); });
    };
    const auto open_folder = [this](std::string_view folder) {
        post([folder = std::string(folder)](ChipInfoView& v) { v.open_folder(folder); });
    };
    post([](ChipInfoView& v) { v.set_actions_enabled(false); });
    ViewReport report(show_line);
    ActionSetup setup;
    // Passed as a function, not a value, so the port and rate are looked up when the action
    // connects, not when it starts.
    setup.connect.port_choice = [this] { return port_choice(); };
    std::string address_text;
    std::string size_text;
    {
        // Held just for the copies; keeping it during the action would block the owner's setters
        // until the action ended.
        std::lock_guard lock(mutex_);
        setup.connect.reset_mode = reset_mode_;
        address_text = address_text_;
        size_text = size_text_;
    }
    setup.abandon = &closing_;
    // An exception that left a thread's function would end the program, so a failed action is
    // turned into an error line here.
    try {
        switch (action) {
            case ToolAction::ChipInfo:
                (void)chip_info_action(setup, report);
                break;
            case ToolAction::ReadFlash:
                if (read_flash_action(setup, {address_text, size_text, {}}, report)) open_folder(kFlashDumpFolder);
                break;
            case ToolAction::ReadEfuse:
                if (read_efuse_action(setup, {}, report)) open_folder(kEfuseDumpFolder);
                break;
        }
    } catch (const std::exception& e) {
        show_line(LineLevel::Error, e.what());
    }
    // Free before the buttons come back, so that a press they allow starts a
    // new worker (press() joins this one, which only has to return).
    done.store(true);
    // Also reached after a caught exception, so a failed action gives the buttons back too.
    post([](ChipInfoView& v) { v.set_actions_enabled(true); });
}

} // namespace quorben::tools
