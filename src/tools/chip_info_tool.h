// The chip information page without its window: three action slots, each
// running its action on a worker thread of its own, and the page's port and
// baud rate. Workers never touch the window: every line, progress step and
// button change goes through ChipInfoView, whose implementation hands it to
// the GUI thread in the order given.
#pragma once

#include "tools/chip_actions.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace quorben::tools {

enum class ToolAction { ChipInfo, ReadFlash, ReadEfuse };

// What the page shows. show_line, set_actions_enabled and open_folder are
// called on worker threads; clear_log on the thread that calls press().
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
    ChipInfoTool(std::string chip, ChipInfoView& view);
    // Lets a running read stop at its next block and waits for the workers;
    // the connect steps they may be in are bounded.
    ~ChipInfoTool();
    ChipInfoTool(const ChipInfoTool&) = delete;
    ChipInfoTool& operator=(const ChipInfoTool&) = delete;

    // A press of an action's button (GUI thread): clears the log, then starts
    // the action unless its slot is still busy ("... running！").
    void press(ToolAction action);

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
    void run(ToolAction action, std::atomic<bool>& done);

    std::string chip_;
    ChipInfoView& view_;
    mutable std::mutex mutex_; // guards the values below, set on the GUI thread
    PortChoice choice_;
    std::string address_text_ = "0x000";
    std::string size_text_ = "0x10000";
    std::string reset_mode_ = "default_reset";
    std::atomic<bool> closing_{false};
    std::array<Slot, 3> slots_;
};

} // namespace quorben::tools
