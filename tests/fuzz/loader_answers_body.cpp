// The loader's answer handling: whatever the chip sends, every operation
// ends in a result or one of the library's errors, never a crash or a hang.
// The input is the byte stream the "chip" sends; the port reports itself
// gone once it has been read, so each operation ends quickly.
#include "bodies.h"
#include "link/chips.h"
#include "memory_transport.h"

#include <memory>
#include <vector>

namespace quorben::fuzz {

void loader_answers_one(Input input) {
    for (const bool stub : {false, true}) {
        auto transport = std::make_unique<test::MemoryTransport>(test::MemoryTransport::Responder{}, true);
        test::MemoryTransport& port = *transport;
        port.feed(input);
        auto loader = zantool::loader_for_transport("ZAN50R1", std::move(transport), stub);
        auto attempt = [&](auto&& op) {
            try {
                op();
            } catch (const zantool::FatalError&) {
            } catch (const zantool::serial::PortError&) {}
            port.feed(input);
        };
        attempt([&] { loader->read_reg(0x40001000); });
        attempt([&] { check(loader->flash_md5sum(0, 4096).size() == 32, "MD5 is 32 hex digits"); });
        attempt([&] { loader->get_security_info(); });
        attempt([&] { loader->read_status(3); });
        attempt([&] { loader->read_spiflash_sfdp(0x10, 8); });
        attempt([&] {
            const auto data = loader->read_flash(0, 300);
            check(data.size() <= 300, "read_flash returns no more than asked");
        });
        attempt([&] {
            std::vector<std::uint8_t> block(64, 0xA5);
            loader->flash_begin(128, 0x1000);
            loader->flash_block(block, 0);
            loader->flash_block(block, 1);
            loader->flash_finish(false);
        });
    }
}

} // namespace quorben::fuzz
