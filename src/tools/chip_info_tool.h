// The chip information page without its window: three action slots, each
// running its action on a worker thread of its own, and the page's port and
// baud rate. Workers never touch the view: every line, progress step and
// button change is queued (engine/wake_queue.h, as the port runner queues its
// events), and drain() hands them to the view on the owner's thread, in the
// order given. The owner (the GUI thread) makes every call of the tool and
// never waits on a port.
#pragma once

#include "engine/wake_queue.h"
#include "tools/chip_actions.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace quorben::tools {

enum class ToolAction { ChipInfo, ReadFlash, ReadEfuse };

// What the page shows. Every call comes on the owner's thread: from press()
// or from drain().
class ChipInfoView {
public:
    virtual ~ChipInfoView() = default;
    virtual void show_line(LineLevel level, const std::string& text) = 0;
    virtual void set_actions_enabled(bool enabled) = 0;
    virtual void clear_log() = 0;
    // Shows the folder below the working directory in the file manager.
    virtual void open_folder(const std::string& folder) = 0;
};

// The page's baud-rate choices for a chip model; the first is selected at start.
std::span<const std::uint32_t> chip_info_baud_choices(std::string_view chip);

// "COM1" ... "COM254": the port entries before the list is first dropped down.
std::vector<std::string> initial_port_entries();

// The port name in use: the box's text without blanks, line feeds and
// carriage returns at either end.
std::string port_from_text(std::string_view text);

// The rate in use from the selected entry's text; 0 when it is no number.
std::uint32_t baud_from_text(std::string_view text);

class ChipInfoTool {
public:
    // wake: called on a worker thread when a view call waits for drain();
    // must return at once (post a drain to the owner's thread).
    ChipInfoTool(std::string chip, ChipInfoView& view, std::function<void()> wake = {});
    // Lets a running read stop at its next block and waits for the workers;
    // the connect steps they may be in are bounded. What they still report
    // is dropped.
    ~ChipInfoTool();
    ChipInfoTool(const ChipInfoTool&) = delete;
    ChipInfoTool& operator=(const ChipInfoTool&) = delete;

    // A press of an action's button (owner's thread): delivers what is queued,
    // clears the log, then starts the action unless its slot is still busy
    // ("... running！").
    void press(ToolAction action);

    // Hands what the workers queued to the view, on the calling (owner's) thread.
    void drain();
    // Blocks until a worker queued a view call or `timeout` passed: for an
    // owner without an event loop.
    void wait_for_events(std::chrono::milliseconds timeout);

    void set_port(std::string port);
    void set_baud(std::uint32_t baud);
    void set_read_texts(std::string address_text, std::string size_text);
    PortChoice port_choice() const;

    // Connect tuning for tests and the headless tool; the page uses the defaults.
    void set_reset_mode(std::string mode);

    bool busy(ToolAction action) const;

private:
    struct Slot {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    using ViewCall = std::function<void(ChipInfoView&)>;
    void run(ToolAction action, std::atomic<bool>& done);
    void post(ViewCall call) { queue_.push(std::move(call)); }

    std::string chip_;
    ChipInfoView& view_;
    engine::WakeQueue<ViewCall> queue_; // workers to the owner
    mutable std::mutex mutex_;          // guards the values below, set on the GUI thread
    PortChoice choice_;
    std::string address_text_ = "0x000";
    std::string size_text_ = "0x10000";
    std::string reset_mode_ = "default_reset";
    std::atomic<bool> closing_{false};
    std::array<Slot, 3> slots_;
};

} // namespace quorben::tools
