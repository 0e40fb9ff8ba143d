/*
 * Picks the loader that matches a chip, by name or by asking the chip itself, and carries out the
 * two steps that change how a connected chip is talked to: starting the stub and changing the baud
 * rate. One factory per table row is generated at compile time, and both the lookup by name and
 * detection index that array by ChipId. Detection connects through a temporary loader, then moves
 * the port to the loader of the model found. Starting the stub moves the port in the same way, so
 * callers must go on with the returned loader.
 */
#include "link/chips.h"

#include "link/stub_image.h"
#include "link/timeouts.h"

#include <cstdio>
#include <thread>
#include <utility>

namespace zantool {

namespace {

using protocol::Command;

// One loader of each model: the catalogue's factories and the hand-over
// after detection are both built from this list.
template <ChipId Id>
std::unique_ptr<Loader> rom_on(std::unique_ptr<serial::Transport> port, bool stub) {
    // Choosing the stub class uploads nothing; it presumes that the stub already runs on the chip
    // behind `port`.
    if (stub) return std::make_unique<StubLoader<Id>>(std::move(port));
    return std::make_unique<RomLoader<Id>>(std::move(port));
}

using TransportFactory = std::unique_ptr<Loader> (*)(std::unique_ptr<serial::Transport>, bool);
// One factory per row of kChipTable, in the table's order.
template <std::size_t... I>
constexpr std::array<TransportFactory, sizeof...(I)> factories(std::index_sequence<I...>) {
    // The pack expands to one instantiation per index, so entry 5 is rom_on<ChipId::ZAN50R1>.
    // Indexing by ChipId is right only while each row's id equals its position, which
    // chip_table_consistent() enforces.
    return {rom_on<static_cast<ChipId>(I)>...};
}
constexpr auto kOnTransport = factories(std::make_index_sequence<kChipCount>{});

// Turns find_chip()'s nullptr into a FatalError, so callers may index with the id unchecked.
// "zan50-r1" and "ZAN50R1" give the same row.
const ChipInfo& known_chip(std::string_view name) {
    const ChipInfo* info = find_chip(name);
    if (!info) throw FatalError("Unknown chip model \"" + std::string(name) + "\"");
    return *info;
}

// Connects whatever chip answers, then hands its port to the loader of the
// model that the detect magic names.
class DetectingLoader final : public ChipLoader {
public:
    explicit DetectingLoader(std::unique_ptr<serial::Transport> port)
        : ChipLoader(chip_info(ChipId::ZAN50), false, std::move(port)) {
        accept_any_chip_ = true;
    }

    // Tries one reset strategy per attempt and starts over when the list is used up: with two
    // strategies, attempts 0, 1 and 2 use entries 0, 1 and 0. Only the last attempt's error
    // reaches the exception text.
    std::unique_ptr<Loader> detect(std::string_view mode, int attempts) {
        const std::vector<ResetStrategy> cycle = _construct_reset_strategy_sequence(mode);
        std::string last;
        for (int i = 0; i < attempts; ++i) {
            auto err = _connect_attempt(cycle[static_cast<std::size_t>(i) % cycle.size()], mode);
            if (!err) return hand_over_to_model();
            last = *err;
        }
        throw FatalError("Failed to connect: " + last);
    }

protected:
    // Never needed here: detect() gives the port away and the stub is started from the model's own
    // loader.
    std::unique_ptr<ChipLoader> make_stub() const override { return nullptr; }

private:
    std::unique_ptr<Loader> hand_over_to_model() {
        const ChipInfo* found = chip_by_magic(detected_magic_);
        if (!found) throw FatalError("Unexpected chip detect magic " + hex32(detected_magic_) + " on " + port().name());
        // Created without a port because this object still owns it; hand_over() below supplies it.
        // _post_connect() must come after that, and after secure_download_mode is copied, so that
        // it sees the finished state.
        std::unique_ptr<Loader> model = kOnTransport[static_cast<std::size_t>(found->id)](nullptr, false);
        model->secure_download_mode = secure_download_mode;
        hand_over(*model);
        model->_post_connect();
        return model;
    }
};

} // namespace

ChipLoader::ChipLoader(const ChipInfo& info, bool stub, std::unique_ptr<serial::Transport> port)
    : Loader(std::move(port)), info_(&info), stub_(stub) {}

// Uploads the stub to RAM, starts it and waits for its greeting before the port changes hands. If
// a step throws, the port stays with this loader.
std::unique_ptr<Loader> ChipLoader::run_stub() {
    if (IS_STUB()) throw FatalError("The stub loader is already running on " + port().name());
    if (secure_download_mode) throw FatalError("Stub loader is not supported in Secure Download Mode");

    const Bytes image = stub_image::build(CHIP_DETECT_MAGIC_VALUE());
    const auto size = static_cast<std::uint32_t>(image.size());
    // The last block may be short: an image of 5000 bytes takes 3 blocks of 2048, 2048 and 904
    // bytes.
    const auto blocks = static_cast<std::uint32_t>(div_roundup(size, kMemBlockSize));
    const std::string ctx = "stub upload";
    Bytes begin;
    for (std::uint32_t w : {size, blocks, kMemBlockSize, STUB_LOAD_ADDRESS}) protocol::put_u32(begin, w);
    exchange(Command::MemBegin, begin, 0, timeouts::kDefault, ctx);
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::size_t from = static_cast<std::size_t>(seq) * kMemBlockSize;
        const std::span<const std::uint8_t> part =
            std::span(image).subspan(from, std::min<std::size_t>(kMemBlockSize, image.size() - from));
        send_block(Command::MemData, part, seq, timeouts::kDefault, ctx + " block " + std::to_string(seq));
    }
    Bytes end;
    protocol::put_u32(end, 1);
    protocol::put_u32(end, STUB_LOAD_ADDRESS);
    exchange(Command::MemEnd, end, 0, timeouts::kDefault, ctx);

    // One deadline covers the whole wait, so frames other than the greeting are skipped without
    // extending it.
    const auto deadline = timeouts::deadline_after(timeouts::kStubGreeting);
    while (true) {
        auto frame = channel_.frames().next(port(), deadline);
        if (!frame)
            throw FatalError("The stub loader did not start on " + port().name() + " (no greeting within " +
                             std::to_string(timeouts::kStubGreeting.count()).substr(0, 3) + " s)");
        if (std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()) == protocol::kStubGreeting)
            break;
    }
    std::unique_ptr<ChipLoader> stub = make_stub();
    hand_over(*stub);
    return stub;
}

// The request and its answer still travel at the old rate, so the host switches only after
// exchange() returns. Input received around the switch is then dropped, both in the port and in
// the frame reader, lest it be taken for an answer.
void ChipLoader::change_baud(std::uint32_t baud) {
    if (!IS_STUB() && !info_->rom_changes_baud)
        throw NotImplementedInROMError("The " + std::string(CHIP_NAME()) +
                                       " ROM cannot change its baud rate; start the stub loader first");
    const std::uint32_t old = port().baud();
    Bytes data;
    protocol::put_u32(data, baud);
    protocol::put_u32(data, old);
    try {
        exchange(Command::ChangeBaud, data, 0, timeouts::kDefault, "to " + std::to_string(baud) + " baud");
    } catch (const CommandFailedError& e) {
        if (e.status() == protocol::Status::Unsupported) throw NotImplementedInROMError(e.what());
        throw;
    }
    port().set_baud(baud);
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeouts::kBaudSettle));
    port().discard_input();
    channel_.frames().clear();
    // Prove the new rate now, so that a chip that stayed at the old one is
    // reported here and not as a puzzling time-out of the next command.
    try {
        // The value is ignored; any answer proves the rate. After a time-out the host's port stays
        // at the new rate.
        read_reg(CHIP_DETECT_MAGIC_REG_ADDR);
    } catch (const CommandFailedError&) {
        // Secure download mode refuses the register but did answer.
    } catch (const TimeoutError&) {
        throw FatalError("The chip does not answer at " + std::to_string(baud) + " baud after the change from " +
                         std::to_string(old) + " on " + port().name());
    }
}

// The name is resolved here, so an unknown model throws at once and not when the factory is
// called. The port is opened anew on each call of the factory.
LoaderFactory loader_class_for(std::string_view chip_model) {
    const ChipInfo& info = known_chip(chip_model);
    const TransportFactory on = kOnTransport[static_cast<std::size_t>(info.id)];
    return [on](const std::string& port, std::uint32_t baud) { return on(serial::open_transport(port, baud), false); };
}

std::unique_ptr<Loader> loader_for_transport(std::string_view chip_model, std::unique_ptr<serial::Transport> port,
                                             bool stub) {
    return kOnTransport[static_cast<std::size_t>(known_chip(chip_model).id)](std::move(port), stub);
}

// The probe dies on return, but by then its port belongs to the returned loader; if detection
// throws, the port goes with the probe.
std::unique_ptr<Loader> detect_chip(const std::string& port, std::uint32_t baud, std::string_view mode, int attempts) {
    DetectingLoader probe(serial::open_transport(port, baud));
    return probe.detect(mode, attempts);
}

} // namespace zantool
