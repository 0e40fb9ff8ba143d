// What the main window needs from a download page: the page itself, its
// settings save and engine stop for the close sequence, its column count for
// the size rule, and port 1's security warning for the title.
#pragma once

#include <string>
#include <vector>

#include <wx/gdicmn.h>

class wxWindow;

namespace quorben::app {

class WorkspacePage {
public:
    virtual ~WorkspacePage() = default;
    virtual wxWindow* window() = 0;
    // Writes every setting of the page and of all its ports.
    virtual void save_settings() = 0;
    // Sends the stop request to every port's engine; does not wait.
    virtual void stop_all() = 0;
    // The port numbers whose job runs (started, its end not yet delivered).
    virtual std::vector<int> running_ports() const = 0;
    // Every job's worker has ended, its job log written.
    virtual bool workers_ended() = 0;
    // Factory page: number of port columns as read from the settings.
    virtual int multi_col() const = 0;
    // Asks port 1's engine; it may show its warning box and then answers true.
    virtual bool port1_shows_secure_warning() = 0;
    // The client size that shows every control of the page uncut.
    virtual wxSize content_size() const = 0;
};

// Parameters of one download page, as the main window builds it.
struct PageParams {
    bool multiple;         // factory page
    std::string name;      // panel name: "spi", "hspi" or "multi"
    std::string chip;      // chip model name
    std::string work_mode; // "develop" or "factory"
    std::string load_mode; // "uart" or "usb"
};

// Builds the download page for `params` as a child of `parent`; the page is
// owned by its parent window.
WorkspacePage* make_download_page(wxWindow* parent, const PageParams& params);

// Builds the chip information page (development mode).
wxWindow* make_chip_info_page(wxWindow* parent, const std::string& chip);

} // namespace quorben::app
