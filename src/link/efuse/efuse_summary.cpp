// The readable summary of every eFuse of a chip.
#include "link/efuse/efuse_commands.h"

#include <cstdio>
#include <sstream>

namespace zanefuse {

namespace {

// Formats a raw value by the field's kind; Mask and Number leave the switch for the plain decimal
// and hex form at the end.
std::string field_value_text(const FieldDef& f, std::uint64_t v) {
    char buf[64];
    switch (f.kind) {
        case FieldKind::Mac:
            return zantool::to_hex(mac_bytes(v), ":");
        case FieldKind::Flag:
            return v ? "1 (on)" : "0 (off)";
        case FieldKind::Purpose: {
            const PurposeDef* p = find_purpose(static_cast<std::uint8_t>(v));
            // Code 1 has no row in kPurposes and prints as "1 (reserved)". Passing name.data() to
            // %s relies on the table's names being string literals, which end in a null character.
            std::snprintf(buf, sizeof buf, "%llu (%s)", static_cast<unsigned long long>(v),
                          p ? p->name.data() : "reserved");
            return buf;
        }
        case FieldKind::Counter: {
            // The state is the parity of the set bits, not of the value: 3 has two bits set and is
            // off, 7 has three and is on.
            const int bits = __builtin_popcountll(v);
            std::snprintf(buf, sizeof buf, "%llu (0x%llx, %d bits set: %s)", static_cast<unsigned long long>(v),
                          static_cast<unsigned long long>(v), bits, bits % 2 ? "on" : "off");
            return buf;
        }
        case FieldKind::Mask:
        case FieldKind::Number:
            break;
    }
    std::snprintf(buf, sizeof buf, "%llu (0x%llx)", static_cast<unsigned long long>(v),
                  static_cast<unsigned long long>(v));
    return buf;
}

// What a key slot holds, without its bytes: "empty", "key present,
// purpose ..." or "read-protected".
std::string slot_state_text(const EfuseImage& img, const KeySlotDef& slot) {
    // Must come before the empty test, since the words of a protected slot do not tell whether it
    // holds a key.
    if (img.read_protected(slot.rd_dis_bit)) return "read-protected (the chip does not show it)";
    if (img.slot_empty(slot)) return "empty";
    std::string purpose(slot.fixed_purpose);
    // A generic slot takes its purpose from its KEY_PURPOSE_n field; the others keep their fixed
    // one.
    if (!slot.purpose_field.empty()) {
        const auto code = static_cast<std::uint8_t>(img.field(slot.purpose_field));
        const PurposeDef* p = find_purpose(code);
        purpose = p ? std::string(p->name) : "reserved " + std::to_string(code);
    }
    return "key present, purpose " + purpose + " (bytes not shown)";
}

} // namespace

// Builds the text from the image as last read: MAC, fields by category, then blocks. key_bytes
// only affects blocks that contain key slots.
std::string EfuseCommands::summary(KeyBytes key_bytes) const {
    const EfuseImage& img = view_.image();
    std::ostringstream out;
    out << model_.chip_name << " eFuse summary\n";
    const auto mac = mac_bytes(img.field("MAC"));
    // The CRC runs over the six bytes in the order they are displayed.
    const bool crc_ok = img.field("MAC_CRC") == crc8_maxim(mac);
    out << "MAC: " << field_value_text(*find_field(model_.model, "MAC"), img.field("MAC"))
        << (crc_ok ? " (CRC OK)" : " (CRC MISMATCH)") << "\n";

    const auto fields = fields_of(model_.model);
    // A field whose category is not listed here is not printed, so a new category in kFields must
    // be added. The heading waits for the first match, so ZAN7100 shows only identity and
    // protection.
    for (std::string_view category : {"identity", "security", "disable", "flash", "protection"}) {
        bool heading = false;
        for (const FieldDef* f : fields) {
            if (f->category != category) continue;
            if (!heading) {
                out << "\n" << category << " fuses\n";
                heading = true;
            }
            char line[160];
            // The columns take 75 characters when no value overflows its own, leaving 83 for the
            // description before the newline would be cut off.
            std::snprintf(line, sizeof line, "  %-28s = %-36s %s  %.*s\n", f->name.data(),
                          field_value_text(*f, img.field(*f)).c_str(), img.field_writeable(*f) ? "R/W" : "R/-",
                          static_cast<int>(f->description.size()), f->description.data());
            out << line;
        }
    }
    out << "\nblocks\n";
    const auto slots = key_slots_of(model_.model);
    for (const BlockDef* b : blocks_of(model_.model)) {
        out << "  " << b->name;
        if (!b->alias.empty()) out << " (" << b->alias << ")";
        out << ": " << b->description << (img.block_readable(*b) ? ", readable" : ", read-protected")
            << (img.block_writeable(*b) ? ", writeable" : ", write-protected") << "\n";
        std::vector<const KeySlotDef*> in_block;
        for (const KeySlotDef* slot : slots)
            if (slot->block == b->name) in_block.push_back(slot);
        // A key that is burnt but not yet read-protected (a chip lost during
        // its provisioning) would otherwise be printed: keys are shown only on request.
        if (in_block.empty() || key_bytes == KeyBytes::Shown) {
            out << "    " << img.block_text(b->index) << "\n";
            continue;
        }
        for (const KeySlotDef* slot : in_block) {
            out << "    ";
            // Only a split block needs word ranges, here 0-3 and 4-7. The unsigned conversion
            // keeps the 8-bit first_word from printing as a character.
            if (in_block.size() > 1)
                out << "words " << unsigned{slot->first_word} << "-" << slot->first_word + slot->words - 1u << ": ";
            out << slot_state_text(img, *slot) << "\n";
        }
    }
    return out.str();
}

} // namespace zanefuse
