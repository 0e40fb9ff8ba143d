// The family's chip hooks: MAC, crystal, baud, flash id, flash voltage, the
// eFuse view of a job, the warning and the erase refusals.
#include "engine/zan50_serial_downloader.h"

#include "engine/console.h"
#include "engine/crc.h"
#include "engine/efuse_access.h"
#include "engine/secure_checks.h"
#include "engine/value_dict.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorben::engine {

using zantool::Loader;

ZAN50SerialDownloader::ZAN50SerialDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip,
                                             int num, std::string download_mode)
    : ZAN7100Downloader(std::move(port), baud, std::move(name), chip, num, std::move(download_mode),
                        zantool::loader_class_for(chip)) {
    security_ = SecuritySettings::read(this->chip, [this](std::string_view line) { QB_LOG_INFO(logger, "{}", line); });
    if (const zantool::ChipInfo* info = zantool::find_chip(this->chip)) bootloader_offset = info->bootloader_offset;
}

std::optional<SecureWarning> ZAN50SerialDownloader::secure_warning() const {
    const ModelSecurityTable* table = model_security_table(chip);
    if (table == nullptr || table->title.empty() || !security_.any_security()) return std::nullopt;
    return SecureWarning{std::string(table->title), secure_warning_text(*table, security_)};
}

std::optional<bool> ZAN50SerialDownloader::forced_no_stub() const {
    // ZAN50 is then always written through the stub, the newer models never.
    if (!security_.flash_write_force_enable) return std::nullopt;
    return !zantool::chip_fact(chip, &zantool::ChipInfo::forced_write_stub);
}

std::unique_ptr<EfuseAccess> ZAN50SerialDownloader::open_efuse(Loader& loader) {
    auto commands = zanefuse::efuse_interface::init_commands(loader, {.do_not_confirm = true});
    commands->efuses().do_not_confirm = true;
    commands->efuses().postpone = true;
    return std::make_unique<EfuseAccess>(std::move(commands));
}

std::array<std::uint8_t, 6> ZAN50SerialDownloader::mac_from_words(std::uint32_t low, std::uint32_t high) {
    const std::uint64_t mac = (static_cast<std::uint64_t>(high & 0xFFFF) << 32) | low;
    std::array<std::uint8_t, 6> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(mac >> (8 * (5 - i)));
    return bytes;
}

ZAN50SerialDownloader::MacTexts ZAN50SerialDownloader::mac_texts_of(const std::array<std::uint8_t, 6>& mac) {
    const auto text = [&](std::uint8_t add) {
        std::array<std::uint8_t, 6> m = mac;
        m[5] = static_cast<std::uint8_t>(m[5] + add);
        return zantool::to_hex(m, {}, zantool::HexCase::Upper);
    };
    return {text(0), text(1), text(2), text(3)};
}

void ZAN50SerialDownloader::record_mac_texts(const MacTexts& t, bool with_etnet) {
    update_identity([&](ChipIdentity& c) {
        c.ZAN_MAC_STA = t.sta;
        c.ZAN_MAC_AP = t.ap;
        c.ZAN_MAC_BT = t.bt;
        if (with_etnet) c.ZAN_MAC_ETNET = t.etnet;
        c.ZAN_MAC = t.sta;
    });
}

bool ZAN50SerialDownloader::get_mac(Loader& loader) {
    const std::uint32_t reg = loader.MAC_EFUSE_REG();
    const std::uint32_t low = loader.read_reg(reg);
    const std::uint32_t high = loader.read_reg(reg + 4) & 0xFFFFFF;
    const auto mac = mac_from_words(low, high);
    record_mac_texts(mac_texts_of(mac), true);
    append_log(fmt::format("MAC: [{}]\n", fmt::join(mac, ", ")));
    if (settings_.efuse_check_enable == 0) return true;
    const std::uint8_t crc_cal = calcrc(mac);
    const std::uint8_t crc_read = stored_mac_crc(high);
    append_log(fmt::format("crc_cal: {}\n", crc_cal));
    append_log(fmt::format("crc_read: {}\n", crc_read));
    if (crc_cal != crc_read) {
        append_log("ZAN50 MAC CRC FAIL\n");
        set_state(ZAN_DL_EFUSE_ERROR);
        return false;
    }
    append_log("ZAN50 MAC CRC OK\n");
    return true;
}

void ZAN50SerialDownloader::set_higher_baud(Loader& loader, std::uint32_t baud) {
    // The chip sets its own divider from its crystal, so a 40 MHz part gets
    // the right one too.
    try {
        loader.change_baud(baud);
    } catch (const zantool::NotImplementedInROMError&) {
        console_line(
            fmt::format("WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate {}", ZAN_ROM_BAUD));
    }
}

// This family's ROM reaches its flash once the default pins are attached.
void ZAN50SerialDownloader::ready_rom_flash(Loader& loader) { loader.flash_spi_attach(0); }

void ZAN50SerialDownloader::get_crystal(Loader& loader) {
    if (stop_requested()) return;
    double freq = 0;
    try {
        freq = static_cast<double>(loader.get_crystal_freq()) * 1e6;
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "Read crystal");
        append_log(fmt::format("Read crystal: {}\n", e.what()));
    }
    update_identity([&](ChipIdentity& c) { c.crystal_freq = freq; });
}

void ZAN50SerialDownloader::efuse_config(Loader&, EfuseAccess* efuse) {
    if (efuse == nullptr || efuse->commands() == nullptr) throw zantool::FatalError("no eFuse access on this link");
    efuse->commands()->set_flash_voltage(config_voltage());
    append_log(fmt::format("update {} flash voltage :{}\r\n", chip, security_.config_voltage));
    // The chip restarts its boot after the supply fuse; the job synchronises
    // again. The stop flag is left as it is: a stop asked for meanwhile counts.
    if (zantool::chip_fact(chip, &zantool::ChipInfo::voltage_fuse_restarts)) {
        set_state(ZAN_DL_IDLE);
        append_log("set state: ZAN_DL_IDLE\n");
    }
}

Loader* ZAN50SerialDownloader::flash_erase_func(const std::string& port, std::uint32_t baud,
                                                const DownloadList& /*list*/, bool /*stub_mode*/, bool /*factory*/) {
    open_for_erase(port, baud);
    // The erase runs at the ROM's rate whatever baud was chosen; this family
    // attaches its flash once the stub runs.
    job_.loader = zan_stub_and_set_baud(std::move(job_.loader), param_, ZAN_ROM_BAUD);
    if (!attach_configured_pins(*job_.loader) && is_hspi()) job_.loader->flash_spi_attach(0);
    zan_config_spi_mode(*job_.loader);
    return identify_and_erase(*job_.loader);
}

void ZAN50SerialDownloader::erase_refusal_check(Loader& loader) {
    // Not even the force-write setting lifts these: an erase cannot help a
    // secured chip and loses what it holds.
    try {
        job_.secure.efuse_commands = zanefuse::efuse_interface::init_commands(loader, {.do_not_confirm = true});
        job_.secure.efuse_commands->efuses().postpone = true;
        const SecureFuseNames names{flash_encrypt_enable_bits_name, secure_boot_enable_bit_name, bootloader_offset};
        if (auto refusal = secure_refusal(job_.secure.efuse_commands->efuses(), names, SecureJob::Erase, job_.list))
            throw zantool::FatalError(*refusal);
    } catch (const std::exception& e) {
        job_.secure.efuse_commands.reset();
        QB_LOG_ERROR(logger, "{} efuse secure check fail", chip);
        append_log(fmt::format("{} efuse secure check fail: {}\n", chip, e.what()));
        throw SecurceEncryptCheckError(chip, "flash_erase_func", {std::current_exception()});
    }
    job_.secure.efuse_commands.reset();
}

bool ZAN50SerialDownloader::is_zan50_link(const Loader& loader) const {
    return loader.chip().key_scheme == zantool::KeyScheme::FixedBlocks;
}

} // namespace quorben::engine
