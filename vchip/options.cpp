/*
 * Turns the command line into an Options value, or into an exit code when the program should stop.
 * CLI11 fills the plain fields directly, while the MAC, flash id, flash size and faults first land
 * in strings and are converted once the whole line has been read. The converters report bad text
 * as std::invalid_argument, which parse_options rewraps as a CLI11 error, so one handler at its
 * end prints the message and picks the exit code.
 */
#include "options.h"

#include "models.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace vchip {

namespace {

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// without digits and values beyond 64 bits end in the same invalid_argument, with `what` naming
// the option concerned.
std::uint64_t parse_uint(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        throw std::invalid_argument(what + ": not a number: '" + text + "'");
    }
    // stoull stops quietly at the first character it cannot use, so "12x" would pass as 12 without
    // this check.
    if (used != text.size()) throw std::invalid_argument(what + ": not a number: '" + text + "'");
    return v;
}

double parse_rate(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        throw std::invalid_argument(what + ": not a number: '" + text + "'");
    }
    // Written as a negated range because stod accepts "nan", for which both comparisons are false;
    // testing v < 0 || v > 1 would let it through.
    if (used != text.size() || !(v >= 0.0 && v <= 1.0))
        throw std::invalid_argument(what + ": rate must be between 0 and 1: '" + text + "'");
    return v;
}

} // namespace

// Splits at the first colon, looks the kind up in kRows and lets the row decide how the rest is
// read. "drop:0.01" gives rate 0.01 and leaves count at 0; "stall-after:4096" gives count 4096 and
// leaves rate at 0. A name without a row reaches the throw after the loop.
FaultSpec parse_fault(const std::string& text) {
    const auto colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string{} : text.substr(colon + 1);
    struct Row {
        const char* name;
        FaultKind kind;
        enum { None, Rate, Count } arg;
    };
    // A new kind needs a row here besides its enum value; the help text in parse_options is a
    // separate list kept by hand.
    static constexpr Row kRows[] = {
        {"drop", FaultKind::Drop, Row::Rate},
        {"corrupt", FaultKind::Corrupt, Row::Rate},
        {"stall-after", FaultKind::StallAfter, Row::Count},
        {"vanish-after", FaultKind::VanishAfter, Row::Count},
        {"bad-md5", FaultKind::BadMd5, Row::None},
        {"no-stub", FaultKind::NoStub, Row::None},
        {"slow-erase", FaultKind::SlowErase, Row::Count},
        {"no-baud-change", FaultKind::NoBaudChange, Row::None},
        {"efuse-vanish-after", FaultKind::EfuseVanishAfter, Row::Count},
        {"efuse-read-fail-after", FaultKind::EfuseReadFailAfter, Row::Count},
        {"lose-security-info", FaultKind::LoseSecurityInfo, Row::Count},
        {"efuse-removed-after", FaultKind::EfuseRemovedAfter, Row::Count},
    };
    for (const Row& r : kRows) {
        if (kind != r.name) continue;
        FaultSpec f;
        f.kind = r.kind;
        const std::string what = std::string("--fault ") + r.name;
        if (r.arg == Row::None) {
            // Tests the colon and not arg, so "bad-md5:" with nothing after it is refused too.
            if (colon != std::string::npos) throw std::invalid_argument(what + " takes no argument");
        } else if (arg.empty()) {
            throw std::invalid_argument(what + " needs an argument");
        } else if (r.arg == Row::Rate) {
            f.rate = parse_rate(arg, what);
        } else {
            f.count = parse_uint(arg, what);
            // The chip has to have burnt something before it can vanish between two burns.
            if (f.kind == FaultKind::EfuseVanishAfter && f.count == 0)
                throw std::invalid_argument(what + " needs a count of at least 1");
        }
        return f;
    }
    throw std::invalid_argument("--fault: unknown kind '" + kind + "'");
}

std::array<std::uint8_t, 6> parse_mac(const std::string& text) {
    std::array<std::uint8_t, 6> mac{};
    // Six digit pairs and five colons make 17 characters, so the indexing below, which reaches
    // text[16] at most, stays inside the string.
    if (text.size() != 17) throw std::invalid_argument("--mac: expected AA:BB:CC:DD:EE:FF, got '" + text + "'");
    for (std::size_t i = 0; i < 6; ++i) {
        const char hi = text[i * 3];
        const char lo = text[i * 3 + 1];
        // Byte i has its digits at 3i and 3i+1 and its colon at 3i+2, except the last, which has
        // no colon. Checking both digits first keeps stoul from accepting a sign or a blank in
        // their place. The casts matter because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)) ||
            (i < 5 && text[i * 3 + 2] != ':'))
            throw std::invalid_argument("--mac: expected AA:BB:CC:DD:EE:FF, got '" + text + "'");
        mac[i] = static_cast<std::uint8_t>(std::stoul(text.substr(i * 3, 2), nullptr, 16));
    }
    return mac;
}

// Strips one upper-case suffix, parses what is left and scales it in binary units. "4MB" becomes 4
// * 1048576 = 4194304 bytes, 64 whole blocks, and passes; "100KB" becomes 102400, which is no
// multiple of 65536, and is refused.
std::uint64_t parse_size(const std::string& text) {
    std::string digits = text;
    std::uint64_t unit = 1;
    auto ends_with = [&](const char* suffix) {
        const std::string s(suffix);
        // The strict > leaves a lone "MB" uncut, so parse_uint rejects it with the text still in
        // the message.
        if (digits.size() > s.size() && digits.compare(digits.size() - s.size(), s.size(), s) == 0) {
            digits.resize(digits.size() - s.size());
            return true;
        }
        return false;
    };
    // A match shortens digits as a side effect, and the short-circuit stops at the first match, so
    // no more than one suffix is removed.
    if (ends_with("MB") || ends_with("M"))
        unit = 1024 * 1024;
    else if (ends_with("KB") || ends_with("K"))
        unit = 1024;
    const std::uint64_t n = parse_uint(digits, "--flash-size");
    const std::uint64_t bytes = n * unit;
    // 64 KiB to 256 MiB, whole 64 KiB blocks: what SPI NOR parts come in.
    if (bytes < 64 * 1024 || bytes > 256ull * 1024 * 1024 || bytes % (64 * 1024) != 0)
        throw std::invalid_argument("--flash-size: unsupported size '" + text + "'");
    return bytes;
}

ParseResult parse_options(int argc, char** argv) {
    Options o;
    CLI::App app{"quorben-vchip: a virtual ZAN chip on a pseudo-terminal or an RFC 2217 socket"};
    // Raw text for the options with their own converters. A string still empty after the parse
    // counts as not given, and the matching optional in Options stays unset.
    std::string mac, flash_id, flash_size;
    std::vector<std::string> faults;
    double crystal = 0;
    app.add_option("--chip", o.model, "Chip model (ZAN7100, ZAN50, ZAN50M1, ...)")->required();
    auto* pty = app.add_flag("--pty", o.pty, "Serve on a new pseudo-terminal; its path is the first output line");
    auto* tcp = app.add_option("--rfc2217", o.rfc2217, "Serve RFC 2217 on HOST:PORT (port 0: any free port)");
    // CLI11 refuses both transports together; that one of them is present is checked by hand after
    // the parse.
    pty->excludes(tcp);
    app.add_option("--state", o.state_dir, "State folder (flash.bin, eFuses)")->required();
    app.add_option("--mac", mac, "MAC address AA:BB:CC:DD:EE:FF");
    app.add_option("--flash-id", flash_id, "JEDEC id as 0xCCTTMM (capacity, type, maker)");
    app.add_option("--flash-size", flash_size, "Flash size, e.g. 4MB (default: from the id)");
    app.add_option("--crystal", crystal, "Crystal frequency in MHz");
    app.add_option("--boot-log", o.boot_log, "Text the firmware prints after a reset into it");
    app.add_flag("--download-disabled", o.download_disabled, "Download boot modes disabled in the eFuses");
    app.add_flag("--secure-download-mode", o.secure_download_mode, "Secure download mode enabled in the eFuses");
    app.add_flag("--bad-mac-crc", o.bad_mac_crc, "Burn a MAC CRC that does not match");
    app.add_flag("--already-secured", o.already_secured, "Start with flash encryption and secure boot enabled");
    app.add_flag("--programmed", o.programmed, "A new flash starts with a valid boot-loader header");
    bool no_pace = false;
    app.add_flag("--no-pace", no_pace, "Do not pace bytes at the baud rate");
    app.add_option("--flash-timing", o.flash_timing,
                   "Flash work times: fast (default, for tests) or datasheet (a typical serial NOR part)")
        ->check(CLI::IsMember({"fast", "datasheet"}));
    app.add_option("--fault", faults, "Fault KIND[:ARG] (repeatable; the kinds are listed below)");
    app.footer("Faults:\n"
               "  drop:RATE                 each byte on the wire is lost with probability RATE\n"
               "  corrupt:RATE              each byte gets one bit flipped with probability RATE\n"
               "  stall-after:BYTES         silent for good after BYTES received; the port stays\n"
               "  vanish-after:BYTES        the link drops after BYTES received\n"
               "  bad-md5                   FlashMd5 answers a wrong digest\n"
               "  no-stub                   the stub is accepted but never greets\n"
               "  slow-erase:MS             every 4 KiB of erase takes MS ms\n"
               "  no-baud-change            ChangeBaud is acknowledged, the baud stays\n"
               "  efuse-vanish-after:N      the link drops right after the N-th eFuse program (N >= 1)\n"
               "                            has burnt, before its answer\n"
               "  lose-security-info:N      the answers to the first N GetSecurityInfo requests are lost\n"
               "  efuse-removed-after:N     after N reads of the eFuse block window the chip answers nothing\n"
               "  efuse-read-fail-after:N   after N reads of the eFuse block window, further reads\n"
               "                            there answer with a failure status");
    app.add_option("--seed", o.seed, "Seed of the random faults");
    app.add_option("--control", o.control, "Unix socket for control commands");
    try {
        // A request for help also leaves parse as a CLI::ParseError, so it shares the handler
        // below with real errors.
        app.parse(argc, argv);
        if (!o.pty && o.rfc2217.empty()) throw CLI::ValidationError("--pty or --rfc2217", "one of them is required");
        if (!find_model(o.model)) throw CLI::ValidationError("--chip", "unknown model '" + o.model + "'");
        // An invalid_argument is no CLI::ParseError: without this inner block it would slip past
        // the outer catch and leave the function.
        try {
            if (!mac.empty()) o.mac = parse_mac(mac);
            if (!flash_id.empty()) {
                const std::uint64_t id = parse_uint(flash_id, "--flash-id");
                // Compared while still 64 bits wide, since the cast below would silently drop the
                // high bits of a longer number.
                if (id > 0xFFFFFF) throw std::invalid_argument("--flash-id: more than three bytes: '" + flash_id + "'");
                o.flash_id = static_cast<std::uint32_t>(id);
            }
            if (!flash_size.empty()) o.flash_size = parse_size(flash_size);
            for (const std::string& f : faults) o.faults.push_back(parse_fault(f));
        } catch (const std::invalid_argument& e) {
            throw CLI::ValidationError(e.what());
        }
        // Counts occurrences instead of looking at the value, so an explicit --crystal 0 meets the
        // range check and is not mistaken for an absent option.
        if (app.count("--crystal")) {
            if (!(crystal >= 1.0 && crystal <= 100.0))
                throw CLI::ValidationError("--crystal", "must be between 1 and 100 MHz");
            o.crystal_mhz = crystal;
        }
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error and returns the matching code, zero for help and
        // nonzero for an error.
        return {std::nullopt, app.exit(e)};
    }
    o.pace = !no_pace;
    return {std::move(o), 0};
}

} // namespace vchip
