/*
 * Turns a ChipOptions into a state folder and a command line, and runs one VchipProcess at a time
 * on them. The constructor settles the folder once; each power_on() builds the arguments anew from
 * the current options, so changes made through options() count from the next start. What the chip
 * holds is read from files in that folder, not asked of the process.
 */
#include "virtual_chip.h"

#include "test_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace quorben::test {

namespace fs = std::filesystem;

VirtualChip::VirtualChip(std::string model, ChipOptions options)
    : model_(std::move(model)), options_(std::move(options)) {
    if (options_.state.empty()) {
        // own_state_ is declared before process_ and so destroyed after it: the folder goes only
        // when the chip has been stopped.
        own_state_ = std::make_unique<TempDir>();
        state_ = own_state_->path();
    } else {
        state_ = options_.state;
        fs::create_directories(state_);
    }
    // Must come before power_on(), so that the chip starts with these bytes; it replaces a
    // flash.bin already in a given folder.
    if (options_.flash_contents) write_file(state_ / "flash.bin", *options_.flash_contents);
    power_on();
}

std::vector<std::string> VirtualChip::arguments() const {
    std::vector<std::string> args{"--chip", model_, "--state", state_.string()};
    if (options_.wire == Wire::Pty)
        args.push_back("--pty");
    else
        args.insert(args.end(), {"--rfc2217", "127.0.0.1:0"});
    if (!options_.pace) args.push_back("--no-pace");
    if (!options_.mac.empty()) args.insert(args.end(), {"--mac", options_.mac});
    if (!options_.boot_log.empty()) args.insert(args.end(), {"--boot-log", options_.boot_log});
    args.insert(args.end(), options_.extra.begin(), options_.extra.end());
    return args;
}

// "02:6b:74:00:00:01" becomes "026B74000001".
std::string VirtualChip::mac_digits() const {
    std::string digits;
    for (const char c : options_.mac)
        if (c != ':') digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return digits;
}

std::vector<std::uint8_t> VirtualChip::flash() const { return read_file(state_ / "flash.bin"); }

std::vector<std::uint8_t> VirtualChip::flash(std::uint64_t offset, std::size_t len) const {
    return read_file_range(state_ / "flash.bin", offset, len);
}

nlohmann::json VirtualChip::efuses() const {
    std::ifstream in(state_ / "efuse.json");
    // Has the same two keys as a real file, so fuse() can look into "fields" without a check.
    if (!in) return nlohmann::json{{"fields", nlohmann::json::object()}, {"blocks", nlohmann::json::object()}};
    return nlohmann::json::parse(in);
}

std::uint64_t VirtualChip::fuse(const std::string& field) const {
    const nlohmann::json j = efuses();
    return j["fields"].contains(field) ? j["fields"][field].get<std::uint64_t>() : 0;
}

void VirtualChip::restart() {
    power_off();
    power_on();
}

int VirtualChip::power_off() {
    if (!process_) return -1;
    const int status = process_->stop();
    process_.reset();
    return status;
}

void VirtualChip::power_on() {
    // A chip ended through stop() still has its process_, so it needs power_off() or restart()
    // before it can start again.
    if (process_) return;
    args_ = arguments();
    process_ = std::make_unique<VchipProcess>(args_);
}

} // namespace quorben::test
