/*
 * Both warnings are built purely as text from the ports or settings handed in; showing them and
 * acting on the answer is left to the caller. The banner is put together in a fixed order: the
 * features that are on, further eFuse bits, the warning that burning is final, then what becomes
 * of the encryption key.
 */
#include "workspace/page_warnings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorben::workspace {

namespace {
// A port without a configured device is still listed, so the question names every panel it was
// given.
std::string port_label(const ErasePort& p) {
    return fmt::format("DownloadPanel {} ({})", p.num, p.port.empty() ? std::string("no port set") : p.port);
}
} // namespace

std::string erase_question(const std::vector<ErasePort>& ports) {
    if (ports.size() == 1)
        return fmt::format("Erase the whole flash of the chip on {}?\n\nEvery image and setting in it is lost.",
                           port_label(ports.front()));
    std::string text = fmt::format("Erase the whole flash of the chips on these {} ports?\n", ports.size());
    for (const ErasePort& p : ports) text += "\n" + port_label(p);
    return text + "\n\nEvery image and setting in them is lost.";
}

std::optional<std::string> security_banner_text(const engine::ModelSecurityTable& table,
                                                const engine::SecuritySettings& s) {
    // No banner for a table without a title, even if settings are on.
    if (table.title.empty() || !s.any_security()) return std::nullopt;
    std::vector<std::string> on;
    if (s.secure_boot_en)
        on.push_back(table.rm_series ? std::string("secure boot")
                                     : fmt::format("secure boot (version {})", s.secure_boot_version));
    if (s.flash_encryption_en) on.push_back("flash encryption");
    std::vector<std::string> bits;
    // Any value other than 0 lists the bit by its option name; the value itself is not shown.
    for (const auto& v : s.bit_config)
        if (v.value != 0) bits.emplace_back(v.option.option);
    std::string text = fmt::format("SECURITY ON: {}.", fmt::join(on, ", "));
    if (!bits.empty()) text += fmt::format(" Also burnt: {}.", fmt::join(bits, ", "));
    text += " Every chip written gets these eFuses burnt for good; they cannot be undone.";
    // The order of these cases matters. Key settings mean nothing without flash encryption, so
    // that comes first. A shared key comes before the saving cases because it names the key file
    // and mentions saving itself. Only then does keys_save_enable decide between saved, plain or
    // encrypted, and not saved.
    if (!s.flash_encryption_en)
        text += " No flash encryption key is made.";
    else if (s.flash_encryption_use_same_key_enable)
        text += fmt::format(" Every chip gets the one key of {}{}.", s.flash_encryption_use_same_key_path,
                            s.keys_save_enable ? "; keys are saved (keys_save_enable on)" : "");
    else if (s.keys_save_enable)
        text += s.encrypt_keys_enable ? " Keys are saved, encrypted (keys_save_enable on)."
                                      : " Keys are saved (keys_save_enable on).";
    else
        text += " Keys are NOT saved (keys_save_enable off): no copy of a chip's key is kept.";
    return text;
}

std::optional<std::string> security_banner_text(std::string_view chip) {
    // The table is looked up first, so for a model without one the settings are not read at all.
    const engine::ModelSecurityTable* table = engine::model_security_table(chip);
    if (table == nullptr) return std::nullopt;
    return security_banner_text(*table, engine::SecuritySettings::read(chip));
}

} // namespace quorben::workspace
