/*
 * Runs a chip report, a flash dump and an eFuse summary, each over a link the action opens itself
 * from the connect options. An empty result means the reason has already gone to the report; a
 * region out of range or a read that does not check out is thrown instead. In a flash dump the
 * typed texts become a region, the region is held against the flash size, and the bytes stay in
 * memory until their MD5 matches the chip's, so an unverified dump never reaches a file. The eFuse
 * summary is the exception: a failure while it is made is caught and handed back in the result.
 */
#include "tools/chip_actions.h"

#include "engine/offset_text.h"
#include "link/chips.h"
#include "link/efuse/efuse_commands.h"
#include "link/loader.h"
#include "tools/dump_files.h"

#include <fmt/format.h>

#include <chrono>
#include <sstream>

namespace quorben::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Texts of the model's features, from the chip table.
std::vector<std::string> chip_features(const zantool::Loader& link) {
    const zantool::ChipInfo& c = link.chip();
    std::vector<std::string> f;
    f.emplace_back(std::string(c.family->name));
    // These say what the model can do, taken from the chip table; whether a feature is switched on
    // in this chip is answered by read_security().
    if (!c.first_generation()) {
        f.emplace_back("secure boot");
        f.emplace_back("flash encryption");
    }
    if (c.rom_changes_baud) f.emplace_back("ROM baud change");
    return f;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// An eFuse bit can be burned but not cleared, so a counter switches its feature by one more bit
// each time: 0b001 is on, 0b011 off again, 0b111 on.
bool odd_bits(std::uint64_t v) { return __builtin_popcountll(v) % 2 == 1; }

// The first of `names` the model has, or 0.
std::uint64_t first_field(const zanefuse::EfuseView& efuses, std::initializer_list<std::string_view> names) {
    // The first name the model has decides, even when its value is 0. A model with none of them
    // gives 0 too, so callers cannot tell a missing field from an unburned one.
    for (std::string_view n : names)
        if (efuses.has(n)) return efuses.get(n).as_int();
    return 0;
}

SecuritySummary read_security(zantool::Loader& link) {
    const auto commands = zanefuse::efuse_interface::init_commands(link);
    const zanefuse::EfuseView& e = commands->efuses();
    SecuritySummary s;
    s.flash_encryption = odd_bits(first_field(e, {"FLASH_CRYPT_CNT", "SPI_BOOT_CRYPT_CNT"}));
    // Models differ in which of these fields they have; the missing ones read as 0 and drop out of
    // the test.
    s.secure_boot = first_field(e, {"ABS_DONE_0"}) != 0 || first_field(e, {"ABS_DONE_1"}) != 0 ||
                    first_field(e, {"SECURE_BOOT_EN"}) != 0;
    s.download_disabled = first_field(e, {"UART_DOWNLOAD_DIS", "DIS_DOWNLOAD_MODE"}) != 0;
    s.secure_download_mode = first_field(e, {"ENABLE_SECURITY_DOWNLOAD"}) != 0;
    return s;
}

// Reports the percentage as it moves on and ends the read early when the
// owner goes away.
class ReadProgress {
public:
    ReadProgress(ToolReport& report, const std::atomic<bool>* abandon) : report_(report), abandon_(abandon) {}
    bool operator()(std::size_t done, std::size_t total) {
        // Widened to 64 bits before the multiplication, so large reads do not overflow where
        // size_t is 32 bits. An empty read counts as 100 percent.
        const std::uint64_t pct = total == 0 ? 100 : static_cast<std::uint64_t>(done) * 100 / total;
        // Only a change of the whole percentage is reported: of 1048576 bytes, 4096 done gives 0
        // and is reported, 8192 still gives 0 and is silent, 12288 gives 1 and is reported.
        if (pct != last_pct_) {
            last_pct_ = pct;
            report_.progress(done, total);
        }
        // False asks the reader to stop; without an abandon flag the read always goes on.
        return abandon_ == nullptr || !abandon_->load();
    }

private:
    ToolReport& report_;
    const std::atomic<bool>* abandon_;
    // No percentage can equal this start value, so the first call is reported even at 0.
    std::uint64_t last_pct_ = ~std::uint64_t{0};
};

// Only reports; the caller still has to return without a result.
void refuse_secure_download_mode(zantool::Loader& link, ToolReport& report) {
    report.line(LineLevel::Error, fmt::format("Chip is {} in Secure Download Mode", link.CHIP_NAME()));
}

} // namespace

// ---- Chip Info -------------------------------------------------------------------

std::optional<ChipFacts> chip_info_action(const ActionSetup& setup, ToolReport& report, bool with_security) {
    Link link = get_zan(setup.connect, report);
    if (!link) return std::nullopt;
    ChipFacts facts;
    facts.chip_name = std::string(link->CHIP_NAME());
    // Tested before anything but the chip's name is asked for, so a refused chip gets no further
    // queries from this action.
    if (link->secure_download_mode) {
        refuse_secure_download_mode(*link, report);
        return std::nullopt;
    }
    facts.description = link->get_chip_description();
    facts.features = chip_features(*link);
    facts.crystal_mhz = link->get_crystal_freq();
    report.line(LineLevel::Info, fmt::format("Chip is {}", facts.description));
    report.line(LineLevel::Info, fmt::format("Features: {}", joined(facts.features, ", ")));
    report.line(LineLevel::Info, fmt::format("Crystal is {}MHz", facts.crystal_mhz));
    flash_init(*link);
    facts.mac = mac_text(*link);
    report.line(LineLevel::Info, "MAC: " + facts.mac);
    facts.flash = report_flash_identity(*link, report);
    // On a first-generation chip the summary stays unset even when asked for, which keeps "not
    // read" apart from "everything off".
    if (with_security && !link->chip().first_generation()) {
        const SecuritySummary s = read_security(*link);
        const auto on_off = [](bool on) { return on ? "on" : "off"; };
        report.line(LineLevel::Info, fmt::format("Flash encryption: {}", on_off(s.flash_encryption)));
        report.line(LineLevel::Info, fmt::format("Secure boot: {}", on_off(s.secure_boot)));
        report.line(LineLevel::Info, fmt::format("Download disabled: {}", s.download_disabled ? "yes" : "no"));
        report.line(LineLevel::Info, fmt::format("Secure download mode: {}", on_off(s.secure_download_mode)));
        facts.security = s;
    }
    return facts;
}

// ---- Read Flash --------------------------------------------------------------------

ParsedRegion parse_read_region(std::string_view address_text, std::string_view size_text) {
    ParsedRegion p;
    const auto address = engine::parse_hex_text(address_text);
    // Both values are bounded here before they are narrowed to 32 bits below.
    if (!address || *address < 0 || *address > engine::kMaxFlashOffset) {
        p.problem = RegionProblem::BadAddress;
        return p;
    }
    const auto size = engine::parse_hex_text(size_text);
    if (!size || *size < 0 || *size > engine::kMaxFlashOffset) {
        p.problem = RegionProblem::BadSize;
        return p;
    }
    // Filled in before the last two checks, so a caller can quote the numbers of a region that is
    // refused for its extent.
    p.region = {static_cast<std::uint32_t>(*address), static_cast<std::uint32_t>(*size)};
    // An empty region has no last byte, so it is sorted out first. Otherwise the last byte counts:
    // at address kMaxFlashOffset a size of 1 still fits and a size of 2 does not.
    if (*size == 0)
        p.problem = RegionProblem::ZeroSize;
    else if (*address + *size - 1 > engine::kMaxFlashOffset)
        p.problem = RegionProblem::BeyondAddressSpace;
    return p;
}

std::string read_pass_text(std::uint64_t bytes, std::uint32_t address, double seconds) {
    // 1048576 bytes in 10 seconds give 838.9 kbit/s, with 1000 bits to the kbit. The rate is left
    // out when no time was measured, which avoids a division by zero.
    const std::string rate = seconds > 0 ? fmt::format(" ({:.1f} kbit/s)", bytes * 8 / 1000.0 / seconds) : "";
    return fmt::format("Read {:d} bytes at {:#010x} in {:.1f} seconds{}...", bytes, address, seconds, rate);
}

std::optional<ReadFlashResult> read_flash_action(const ActionSetup& setup, const ReadFlashRequest& request,
                                                 ToolReport& report) {
    // The texts are judged before the port is opened, so a typing error costs no connection.
    const ParsedRegion parsed = parse_read_region(request.address_text, request.size_text);
    switch (parsed.problem) {
        case RegionProblem::None:
            break;
        case RegionProblem::BadAddress:
            report.line(LineLevel::Error, "read flash address invalid");
            return std::nullopt;
        case RegionProblem::BadSize:
        case RegionProblem::ZeroSize:
            report.line(LineLevel::Error, "read flash size invalid");
            return std::nullopt;
        case RegionProblem::BeyondAddressSpace:
            throw RegionError(fmt::format("read flash region {:#010x} + {:#x} goes past the 4 GiB address space",
                                          parsed.region.address, parsed.region.size));
    }
    const ReadRegion region = parsed.region;
    report.line(LineLevel::Info, fmt::format("read flash address: {}", request.address_text));
    report.line(LineLevel::Info, fmt::format("read flash size: {}", request.size_text));
    // Checked ahead of the connection, so a missing folder does not surface only after a long
    // read.
    if (request.out.empty()) require_dump_folder(kFlashDumpFolder);

    Link link = get_zan(setup.connect, report);
    if (!link) return std::nullopt;
    if (link->secure_download_mode) {
        refuse_secure_download_mode(*link, report);
        return std::nullopt;
    }
    flash_init(*link);
    ReadFlashResult result;
    result.region = region;
    result.mac = mac_text(*link);
    report.line(LineLevel::Info, "MAC: " + result.mac);
    const FlashIdentity flash = report_flash_identity(*link, report);
    // The sum is made in 64 bits: 0xfffff000 + 0x1000 would wrap to 0 in 32 bits and pass. A
    // region may end exactly at the flash end, as 0x3ff000 + 0x1000 does in 0x400000 bytes. When
    // the flash size is not known, this check is skipped.
    if (const auto flash_size = flash.size_bytes();
        flash_size && std::uint64_t{region.address} + region.size > *flash_size)
        throw RegionError(fmt::format("read flash region {:#010x} + {:#x} goes past the end of the {} flash ({:#x} "
                                      "bytes)",
                                      region.address, region.size, *flash.size_text, *flash_size));

    const auto start = Clock::now();
    ReadProgress progress(report, setup.abandon);
    // Passed by reference, so the last percentage stays in this one object even if the callable is
    // copied on the way.
    const zantool::Bytes data = link->read_flash(region.address, region.size, std::ref(progress));
    // A read cut short, by the abandon flag or otherwise, ends here as an exception, before the
    // digest and the file.
    if (data.size() != region.size)
        throw std::runtime_error(fmt::format("read flash stopped after {} of {} bytes", data.size(), region.size));
    // The stream was checked block by block; the whole dump is checked once
    // more against the chip's own digest of the region.
    result.md5 = link->flash_md5sum(region.address, region.size);
    if (result.md5 != zantool::md5_hex(data))
        throw std::runtime_error(
            fmt::format("read flash: the dump of {:#010x} + {:#x} does not match the chip's MD5 {}", region.address,
                        region.size, result.md5));
    // Covers the read and the digest check, but neither the connection nor the writing of the
    // file.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The pass line comes once the dump is in its file: green means saved.
    const bool named_here = request.out.empty();
    result.file = named_here ? flash_dump_path(result.mac, request.address_text, request.size_text,
                                               std::chrono::system_clock::now())
                             : request.out;
    write_dump(result.file, data, !named_here);
    report.line(LineLevel::Pass, read_pass_text(data.size(), region.address, result.seconds));
    return result;
}

// ---- Read Efuse ----------------------------------------------------------------------

std::optional<ReadEfuseResult> read_efuse_action(const ActionSetup& setup, const ReadEfuseRequest& request,
                                                 ToolReport& report) {
    const bool named_here = request.write_file && request.out.empty();
    if (named_here) require_dump_folder(kEfuseDumpFolder);
    Link link = get_zan(setup.connect, report);
    if (!link) {
        report.line(LineLevel::Error, "sync device fail ...");
        return std::nullopt;
    }
    ReadEfuseResult result;
    result.mac = mac_text(*link);
    const PortChoice choice = setup.connect.port_choice();
    std::ostringstream out;
    // The summary command gets its arguments as on a command line, but works over the link already
    // open here and prints into the string stream.
    std::vector<std::string> args{"-p", choice.port, "--baud", std::to_string(choice.baud), "summary"};
    if (request.show_keys) args.emplace_back("--show-keys");
    // The failure's text is added after whatever was printed before it, so the summary keeps the
    // partial output. The action then carries on to its closing line, and callers must look at
    // result.failure to learn how it went.
    try {
        zanefuse::main(args, *link, out);
    } catch (const std::exception& e) {
        out << e.what() << "\n";
        result.failure = e.what();
    }
    result.summary = out.str();
    // When a failed summary is not to be kept, result.file stays empty and the text is still
    // returned.
    if (request.write_file && (!result.failure || request.keep_failed_summary)) {
        result.file = named_here ? efuse_dump_path(result.mac, std::chrono::system_clock::now()) : request.out;
        // A summary with key bytes is limited to its owner, whether the path was given or made
        // here.
        write_dump(result.file, result.summary, !named_here,
                   request.show_keys ? DumpAccess::OwnerOnly : DumpAccess::Shared);
    }
    report.line(LineLevel::Info, "dump efuse done ...");
    return result;
}

} // namespace quorben::tools
