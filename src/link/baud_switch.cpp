// The baud switch by the UART divider register: the one exchange whose
// answer comes back at another rate than its request went out.
#include "link/loader.h"
#include "link/timeouts.h"

#include <chrono>
#include <thread>

namespace zantool {

namespace {

using protocol::Command;
using namespace std::chrono_literals;

// The chip waits this much beyond the caller's delay before it switches, and
// the host switches after half of it, so the answer never comes before the
// host listens at the new rate.
constexpr std::uint32_t kSwitchLeadUs = 10000;
constexpr auto kHostSwitchAfter = 10ms;

} // namespace

Loader::BaudSwitch Loader::write_reg_at_new_baud(std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                                                 std::uint32_t delay_us, std::uint32_t new_baud) {
    const std::string context = "register " + hex32(addr) + " (baud switch to " + std::to_string(new_baud) + ")";
    channel_.settle();
    Bytes data;
    for (std::uint32_t w : {addr, value, mask, delay_us + kSwitchLeadUs}) protocol::put_u32(data, w);
    channel_.send_request(Command::WriteReg, data, 0);
    port().flush_output();
    std::this_thread::sleep_for(kHostSwitchAfter);
    port().set_baud(new_baud);
    port().discard_input();
    channel_.frames().clear();
    const Seconds budget = timeouts::kDefault + Seconds{(delay_us + kSwitchLeadUs) / 1e6};
    try {
        channel_.await_answer(Command::WriteReg, budget, 0, context);
        return BaudSwitch::Answered;
    } catch (const CommandFailedError&) {
        throw FatalError("Failed to write target memory");
    } catch (const TimeoutError&) {
        // A host that woke up after the chip's delay discarded or garbled the
        // answer. The chip runs at the new rate by now if the write took
        // effect, so ask the register itself before giving up.
        if ((read_reg(addr) & mask) != (value & mask)) throw;
        return BaudSwitch::ReadBack;
    }
}

} // namespace zantool
