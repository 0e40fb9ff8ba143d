/*
 * Reads, checks and burns the eFuses of a connected chip. EfuseCommands owns one view whose image
 * holds the last full read, and the entries the view hands out look their values up in that image.
 * Burns share one path: refresh the image, let a BurnPlanner collect the whole request against it,
 * then apply the plan, data before protection, reading the fuses back after each phase. main and
 * summary_text build a new command object for each call, so they report a fresh read.
 */
#include "link/efuse/efuse_commands.h"

#include "link/loader.h"

#include <openssl/crypto.h>

#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>

namespace zanefuse {

namespace {
// Key bytes read from a file are wiped once planned.
class WipeOnExit {
public:
    // Holds a reference, so the guard must be declared after the vector it wipes and thus be
    // destroyed before it.
    explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not. It
    // covers the buffer and size the vector has at this moment, so the vector must not be resized
    // while guarded.
    ~WipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<std::uint8_t>& bytes_;
};
} // namespace

std::uint64_t EfuseValue::as_int() const {
    if (is_text()) throw EfuseError("eFuse value is a block, not a number");
    return std::get<std::uint64_t>(v_);
}

const std::string& EfuseValue::as_text() const {
    if (!is_text()) throw EfuseError("eFuse value is a number, not a block");
    return std::get<std::string>(v_);
}

std::string EfuseValue::to_string() const { return is_text() ? as_text() : std::to_string(as_int()); }

// Tries fields first, then blocks, with a legacy key name translated to its block in between. The
// entry keeps the name as it was asked for, not the translated one, and refers to this view, so it
// must not outlive it.
EfuseView::Entry EfuseView::operator[](std::string_view name) const {
    const ChipId m = model().model;
    if (const FieldDef* f = find_field(m, name)) return Entry(*this, std::string(name), f, nullptr);
    std::string_view block_name = name;
    if (in_model(kLegacy, m))
        if (const KeyNameDef* k = find_legacy_key_name(name)) block_name = k->block;
    if (const BlockDef* b = find_block(m, block_name)) return Entry(*this, std::string(name), nullptr, b);
    throw EfuseError("unknown eFuse field or block '" + std::string(name) + "' on " + std::string(model().chip_name));
}

// Runs the real lookup and turns its exception into false, so the answer always agrees with
// operator[].
bool EfuseView::has(std::string_view name) const {
    try {
        (void)(*this)[name];
        return true;
    } catch (const EfuseError&) {
        return false;
    }
}

// Exactly one of field_ and block_ is set. The value is taken from the image at the time of the
// call, so an entry kept across a refresh returns the new content.
EfuseValue EfuseView::Entry::get() const {
    if (field_) return EfuseValue(view_.image_.field(*field_));
    return EfuseValue(view_.image_.block_text(block_->index));
}

unsigned EfuseView::Entry::block_index() const { return field_ ? field_->block : block_->index; }

bool EfuseView::Entry::is_readable() const { return field_ ? true : view_.image_.block_readable(*block_); }

bool EfuseView::Entry::is_writeable() const {
    return field_ ? view_.image_.field_writeable(*field_) : view_.image_.block_writeable(*block_);
}

EfuseCommands::EfuseCommands(zantool::Loader& loader, const ModelDef& model, InitOptions opts)
    : loader_(loader), model_(model), opts_(opts), controller_(loader, model), view_(model) {
    view_.do_not_confirm = opts.do_not_confirm;
    // The first read is part of construction: a failure here throws and no command object with an
    // unread image comes into being.
    refresh();
}

void EfuseCommands::refresh() { controller_.read_all(view_.image_); }

// Gathers the problems it finds and throws them as one message. The second parameter is ignored.
void EfuseCommands::check_error(bool recovery, bool) {
    std::vector<std::string> problems;
    if (recovery) loader_.write_reg(model_.efuse_base + kStatusOffset, 0);
    // Status is sampled before the refresh, so it shows what earlier work left behind; with
    // `recovery` it shows only what remains after the clearing write.
    const std::uint32_t st = controller_.status();
    if (st & (kStatusWriteProtected | kStatusBadBlock | kStatusBadCommand))
        problems.push_back("the eFuse controller reports a refused command (status " + std::to_string(st) + ")");
    refresh();
    const auto mac = mac_bytes(view_.image_.field("MAC"));
    const std::uint64_t stored = view_.image_.field("MAC_CRC");
    const std::uint8_t computed = crc8_maxim(mac);
    if (stored != computed)
        problems.push_back("MAC CRC mismatch: stored " + std::to_string(stored) + ", computed " +
                           std::to_string(computed));
    if (!problems.empty()) {
        std::string text = "eFuse check on " + std::string(model_.chip_name) + ":";
        for (const auto& p : problems) text += " " + p + ";";
        // Drops the last semicolon: " a; b;" becomes " a; b".
        text.pop_back();
        throw EfuseError(text);
    }
}

// Programs one phase block by block, then reads everything back once and compares. An exception
// can come after some blocks were already burnt, and those bits stay.
void EfuseCommands::program_phase(const std::map<unsigned, BlockWords>& phase) {
    for (const auto& [block, words] : phase) {
        bool any = false;
        for (std::uint32_t w : words) any = any || w != 0;
        // Burning can only turn a 0 into a 1, so a block of zero words would change nothing and is
        // skipped.
        if (any) controller_.program(block, words);
    }
    refresh();
    for (const auto& [block, words] : phase)
        for (unsigned w = 0; w < kWordsPerBlock; ++w) {
            const std::uint32_t got = view_.image_.blocks().at(block)[w];
            // Only the wanted bits must be present; others may have been burnt before. Wanted 0x5
            // and read 0x7 passes (0x7 & 0x5 is 0x5), while read 0x3 gives 0x1 and throws.
            if ((got & words[w]) != words[w]) {
                // Words of key blocks are key material: name the place, never the bits.
                const std::string detail =
                    block == 0 ? " (reads " + std::to_string(got) + ", wanted bits " + std::to_string(words[w]) + ")"
                               : "";
                throw EfuseError("burn of BLOCK" + std::to_string(block) + " word " + std::to_string(w) + " on " +
                                 std::string(model_.chip_name) + " did not reach the fuses" + detail);
            }
        }
}

// The order matters: a block that is already write-protected takes no data, and a read-protected
// key cannot be compared after the burn. If the data check throws, the protection is not burnt.
void EfuseCommands::apply(const BurnPlan& plan) {
    program_phase(plan.data);
    program_phase(plan.protection);
}

void EfuseCommands::burn_efuse(const FieldValues& values, bool force) {
    // The planner works from the image, so it needs the current fuses, not those of an earlier
    // read. All fields are added before anything is applied; a refusal on the last one leaves the
    // chip untouched.
    refresh();
    BurnPlanner planner(view_.image_);
    for (const auto& [name, value] : values) planner.add_field(name, value, force);
    apply(planner.plan());
}

void EfuseCommands::burn_key(const std::vector<std::string>& blocks,
                             const std::vector<std::reference_wrapper<std::istream>>& files,
                             const std::vector<std::string>& purposes) {
    // The list checks come before any access to the chip. Purposes must be given for all blocks or
    // for none, and none is accepted only on legacy models or when there are no blocks.
    if (blocks.size() != files.size())
        throw EfuseError("burn_key: " + std::to_string(blocks.size()) + " blocks but " + std::to_string(files.size()) +
                         " key files");
    if (!purposes.empty() && purposes.size() != blocks.size())
        throw EfuseError("burn_key: " + std::to_string(blocks.size()) + " blocks but " +
                         std::to_string(purposes.size()) + " purposes");
    if (purposes.empty() && !in_model(kLegacy, model_.model) && !blocks.empty())
        throw EfuseError("burn_key: " + std::string(model_.chip_name) + " needs a purpose for every key block");
    refresh();
    BurnPlanner planner(view_.image_);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::istream& in = files[i].get();
        std::vector<std::uint8_t> key{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The key is wiped at the end of each pass, before apply runs, so the planner must hold
        // its own copy and not a reference to these bytes.
        const WipeOnExit wipe(key);
        if (in.bad()) throw EfuseError("burn_key: cannot read the key file for " + blocks[i]);
        planner.add_key(blocks[i], key, purposes.empty() ? std::string_view{} : std::string_view{purposes[i]});
    }
    apply(planner.plan());
}

void EfuseCommands::burn_key_files(const std::vector<std::string>& blocks,
                                   const std::vector<std::filesystem::path>& files,
                                   const std::vector<std::string>& purposes) {
    // Every file is opened before the first key is planned, so a missing one stops the call with
    // nothing burnt. The streams must live until burn_key returns, because it gets only references
    // to them.
    std::vector<std::ifstream> streams;
    streams.reserve(files.size());
    for (const auto& p : files) {
        streams.emplace_back(p, std::ios::binary);
        if (!streams.back()) throw EfuseError("burn_key: cannot open key file " + p.string());
    }
    std::vector<std::reference_wrapper<std::istream>> refs(streams.begin(), streams.end());
    burn_key(blocks, refs, purposes);
}

// All names go into one plan, so one that the planner refuses keeps the others from being burnt
// too.
void EfuseCommands::write_protect_efuse(const std::vector<std::string>& names) {
    refresh();
    BurnPlanner planner(view_.image_);
    for (const auto& n : names) planner.add_write_protect(n);
    apply(planner.plan());
}

void EfuseCommands::set_flash_voltage(std::string_view voltage) {
    if (!find_field(model_.model, "VDD_SPI_FORCE"))
        throw EfuseError(std::string(model_.chip_name) + " has no flash supply voltage eFuse");
    std::uint64_t tieh = 0;
    if (voltage == "1.8V")
        tieh = 0;
    else if (voltage == "3.3V")
        tieh = 1;
    else
        throw EfuseError("flash voltage must be \"1.8V\" or \"3.3V\", not \"" + std::string(voltage) + "\"");
    refresh();
    const EfuseImage& img = view_.image_;
    // Once the voltage is forced, only the same setting may be asked for again. The burnt value is
    // the opposite of the requested one here: a request for 3.3V has tieh 1, so the fuse holds 0
    // and the message says 1.8V.
    if (img.field("VDD_SPI_FORCE") == 1 && img.field("VDD_SPI_TIEH") != tieh)
        throw EfuseError("flash voltage is already burnt to " + std::string(tieh ? "1.8V" : "3.3V") + " on " +
                         std::string(model_.chip_name));
    // The three fields go through a single plan, so a refusal of one leaves none of them burnt.
    burn_efuse({{"VDD_SPI_XPD", 1}, {"VDD_SPI_TIEH", tieh}, {"VDD_SPI_FORCE", 1}}, false);
}

namespace efuse_interface {
std::unique_ptr<EfuseCommands> init_commands(zantool::Loader& loader, InitOptions opts) {
    return std::make_unique<EfuseCommands>(loader, model_def(loader.chip().id), opts);
}
} // namespace efuse_interface

// Options may come in any order, and the whole list is parsed before the chip is read.
int main(const std::vector<std::string>& args, zantool::Loader& loader, std::ostream& out) {
    std::string command;
    KeyBytes key_bytes = KeyBytes::Hidden;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-p" || a == "--port" || a == "--baud" || a == "-b") {
            if (i + 1 >= args.size()) throw EfuseError("eFuse command line: " + a + " needs a value");
            // Skips the value, which would otherwise be taken for an unknown argument: in {"-p",
            // "X", "summary"} the loop goes from index 0 to index 2.
            ++i; // the link is already open on that port at that baud
        } else if (a == "summary") {
            command = a;
        } else if (a == "--show-keys") {
            key_bytes = KeyBytes::Shown;
        } else {
            throw EfuseError("eFuse command line: unknown argument '" + a + "'");
        }
    }
    // Reached by an empty list and also by options alone, such as a single "--show-keys".
    if (command.empty()) throw EfuseError("eFuse command line: no command (expected \"summary\")");
    out << efuse_interface::init_commands(loader)->summary(key_bytes);
    return 0;
}

std::string summary_text(zantool::Loader& loader, std::string_view chip_model) {
    const ModelDef* want = find_model(chip_model);
    if (!want) throw EfuseError("unknown chip model " + std::string(chip_model));
    // Compared before init_commands, so a chip of another model is refused without its fuses being
    // read.
    if (loader.chip().id != want->model)
        throw EfuseError("chip is " + std::string(loader.CHIP_NAME()) + ", not " + std::string(want->chip_name));
    return efuse_interface::init_commands(loader)->summary();
}

} // namespace zanefuse
