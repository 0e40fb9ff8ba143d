// quorben-vchip: a virtual ZAN chip on a pseudo-terminal or an RFC 2217
// socket. See docs/vchip.md.
#include "chip.h"
#include "control_socket.h"
#include "faults.h"
#include "inbox.h"
#include "models.h"
#include "options.h"
#include "pty_port.h"
#include "rfc2217_server.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <pthread.h>

namespace {

using namespace vchip;

// Explicit options win over the model's defaults. o.model must already name a catalogue model,
// since the lookup result is dereferenced directly.
ChipSetup make_setup(const Options& o, const Faults& faults) {
    const ChipModel& model = *find_model(o.model);
    ChipSetup s;
    s.board.model = &model;
    s.board.state_dir = o.state_dir;
    // The first byte 0x02 marks a locally administered address, so the default stays out of the
    // vendor-assigned range.
    s.board.mac = o.mac.value_or(std::array<std::uint8_t, 6>{0x02, 0x5A, 0x4E, 0x00, 0x00, model.default_mac_tail});
    s.board.flash_id = o.flash_id.value_or(model.default_flash_id);
    // The size comes from the option, then from the flash ID, and falls back to 4 MiB.
    s.board.flash_size = o.flash_size.value_or(flash_size_from_id(s.board.flash_id).value_or(4 * 1024 * 1024));
    s.board.download_disabled = o.download_disabled;
    s.board.secure_download_mode = o.secure_download_mode;
    s.board.bad_mac_crc = o.bad_mac_crc;
    s.board.already_secured = o.already_secured;
    s.board.programmed = o.programmed;
    s.board.efuse_faults.vanish_after_programs = faults.efuse_vanish_after();
    s.board.efuse_faults.fail_reads_after = faults.efuse_read_fail_after();
    s.board.efuse_faults.removed_after_reads = faults.efuse_removed_after();
    s.crystal_hz = o.crystal_mhz.value_or(model.crystal_mhz) * 1e6;
    s.firmware_log = o.boot_log;
    // serve() passes line changes to the chip only over RFC 2217; with a pseudo-terminal the strap
    // is set from the start.
    s.strapped_download = o.pty;
    s.pace = o.pace;
    if (o.flash_timing == "datasheet") s.flash_timing = FlashTiming::datasheet();
    return s;
}

// Builds the chip from the inside out, as each object refers to earlier ones, then handles signals
// until SIGTERM or SIGINT. The signals must already be blocked in this thread and in those started
// here, or one could be delivered instead of reaching sigwait().
int serve(const Options& o, const sigset_t& signals) {
    std::filesystem::create_directories(o.state_dir);
    Faults faults(o.faults, o.seed);
    Inbox inbox(faults, o.pace);

    std::unique_ptr<PtyPort> pty;
    std::unique_ptr<Rfc2217Server> tcp;
    HostPort* port = nullptr;
    if (o.pty) {
        pty = std::make_unique<PtyPort>(inbox);
        port = pty.get();
    } else {
        tcp = std::make_unique<Rfc2217Server>(o.rfc2217, inbox);
        port = tcp.get();
    }

    Chip chip(make_setup(o, faults), inbox, *port, faults);
    // The transport starts only once the chip object exists, because the line callback refers to
    // it.
    if (pty)
        pty->start();
    else
        tcp->start([&chip](bool dtr, bool rts) { chip.set_lines(dtr, rts); });
    chip.start();
    std::unique_ptr<ControlSocket> control;
    if (!o.control.empty()) control = std::make_unique<ControlSocket>(o.control, chip);

    // The first line is the port to use; whoever started us waits for it.
    std::cout << (pty ? pty->path() : tcp->url()) << std::endl;

    while (true) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGUSR1)
            chip.request(ChipEvent::Kind::Remove, false);
        else if (sig == SIGUSR2)
            chip.request(ChipEvent::Kind::Attach, false);
        else if (sig == SIGTERM || sig == SIGINT)
            break;
    }
    // Order matters: the control socket refers to the chip, so it goes first. The transports are
    // stopped by hand because chip, declared after them, is destroyed before them.
    control.reset();
    chip.stop(); // writes flash and eFuses out
    if (pty) pty->stop();
    if (tcp) tcp->stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Signals are taken by the main thread alone, so block them before any
    // other thread exists; a broken pipe is an error return, not a death.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const ParseResult parsed = parse_options(argc, argv);
    // No options means the program ends here with the status parse_options() chose.
    if (!parsed.options) return parsed.exit_code;
    try {
        return serve(*parsed.options, signals);
    } catch (const std::exception& e) {
        std::cerr << "quorben-vchip: " << e.what() << "\n";
        return 1;
    }
}
