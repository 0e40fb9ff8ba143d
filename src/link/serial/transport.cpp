/*
 * Picks the backend for a port name and builds full-length reads on top of the backend's
 * read_some().
 */
#include "link/serial/transport.h"

#include "link/serial/rfc2217_transport.h"
#ifdef _WIN32
#include "link/serial/win_serial_transport.h"
#else
#include "link/serial/device_transport.h"
#endif
#include "link/serial/timing.h"

namespace zantool::serial {

// Each pass hands over the unfilled tail of the buffer and the time left. A zero timeout still
// makes one attempt, and an empty buffer completes without reading. Exceptions from read_some()
// pass through.
ReadResult Transport::read_exact(std::span<std::uint8_t> buf, Millis timeout) {
    const Deadline deadline(timeout);
    std::size_t done = 0;
    while (done < buf.size()) {
        const ReadResult got = read_some(buf.subspan(done), deadline.remaining());
        done += got.count;
        if (got.stop == ReadStop::Timeout || (done < buf.size() && deadline.passed())) {
            // A buffer filled by the last read counts as Complete even when time ran out.
            return {done, done == buf.size() ? ReadStop::Complete : ReadStop::Timeout};
        }
    }
    return {done, ReadStop::Complete};
}

std::unique_ptr<Transport> open_transport(const std::string& name, std::uint32_t baud) {
    if (name.empty()) {
        throw PortError(PortErrorKind::BadName, name, "no port name given");
    }
    // Has to precede the scheme check, which would reject this name for its "://" too.
    if (is_rfc2217_name(name)) {
        return std::make_unique<Rfc2217Transport>(name, baud);
    }
    if (const auto scheme = name.find("://"); scheme != std::string::npos) {
        throw PortError(PortErrorKind::BadName, name,
                        "bad port name '" + name + "': unknown scheme '" + name.substr(0, scheme) +
                            "' (use a device path or rfc2217://host:port)");
    }
#ifdef _WIN32
    return std::make_unique<WinSerialTransport>(name, baud);
#else
    return std::make_unique<DeviceTransport>(name, baud);
#endif
}

} // namespace zantool::serial
