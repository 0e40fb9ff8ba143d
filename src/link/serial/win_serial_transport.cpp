#include "link/serial/win_serial_transport.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <windows.h>

#include "link/serial/timing.h"

namespace zantool::serial {
namespace {

constexpr std::uint32_t BAUD_TOLERANCE_PERCENT = 3;
constexpr Millis CLOSE_DRAIN_LIMIT{2000};
constexpr Millis DRAIN_POLL_STEP{2};
// The largest read time-out one ReadFile gets; a longer wait is several reads.
constexpr std::uint32_t MAX_READ_SLICE_MS = 0xFFFFFFF0u;

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

std::string win_text(DWORD err) {
    char* buf = nullptr;
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, err, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "Windows error " + std::to_string(err);
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

// What a driver answers once its USB adapter has been pulled out.
bool is_gone_error(DWORD err) {
    switch (err) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_NOT_READY:
        case ERROR_OPERATION_ABORTED:
        case ERROR_INVALID_HANDLE:
        case ERROR_ACCESS_DENIED:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_BROKEN_PIPE:
        case ERROR_DEV_NOT_EXIST:
            return true;
        default:
            return false;
    }
}

// Errors by which a driver says it has no modem lines.
bool is_unsupported_error(DWORD err) {
    return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
           err == ERROR_CALL_NOT_IMPLEMENTED;
}

bool baud_close_enough(std::uint32_t wanted, std::uint32_t actual) {
    const std::uint64_t diff = wanted > actual ? wanted - actual : actual - wanted;
    return diff * 100 <= static_cast<std::uint64_t>(wanted) * BAUD_TOLERANCE_PERCENT;
}

PortError open_error(const std::string& name, DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
            return PortError(PortErrorKind::NotFound, name, "port " + name + " not found");
        // A COM port that another program holds answers "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return PortError(PortErrorKind::Busy, name, "port " + name + " is busy (in use by another program)");
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return PortError(PortErrorKind::BadName, name, name + " is not a serial port");
        default:
            return PortError(PortErrorKind::Io, name, "opening port " + name + " failed: " + win_text(err));
    }
}

// The claim of a port among the programs of this user: a file in the temp
// folder held open without sharing, gone with the process however it ends.
// Windows drivers refuse a second open of a COM port on their own; Wine's
// ports, and some virtual-port drivers, do not.
HANDLE claim_port(const std::string& name) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n > MAX_PATH) return nullptr;
    std::wstring path = temp;
    path += L"quorben-port-";
    for (const char c : name)
        path += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? static_cast<wchar_t>(c) : L'_';
    path += L".lock";
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (::GetLastError() == ERROR_SHARING_VIOLATION)
        throw PortError(PortErrorKind::Busy, name, "port " + name + " is busy (in use by another program)");
    return nullptr; // no temp folder to claim in: the driver's own refusal still holds
}

} // namespace

std::string win_device_path(const std::string& name) {
    if (name.rfind("\\\\.\\", 0) == 0) return name;
    return "\\\\.\\" + name;
}

WinSerialTransport::WinSerialTransport(std::string name, std::uint32_t baud) : name_(std::move(name)) {
    if (name_.empty()) throw PortError(PortErrorKind::BadName, name_, "empty port name");
    claim_ = claim_port(name_);
    const std::string path = win_device_path(name_);
    const std::wstring wide(path.begin(), path.end());
    // No sharing: the exclusive claim of the port; it ends with the process.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (claim_ != nullptr) ::CloseHandle(as_handle(claim_));
        claim_ = nullptr;
        throw open_error(name_, err);
    }
    handle_ = h;
    try {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(h, &dcb)) {
            const DWORD err = ::GetLastError();
            throw PortError(PortErrorKind::BadName, name_, name_ + " is not a serial port (" + win_text(err) + ")");
        }
        (void)::SetupComm(h, 64 * 1024, 64 * 1024);
        set_baud(baud);
        use_timeouts(0, static_cast<std::uint32_t>(WRITE_MARGIN.count()), "setting time-outs");
        (void)::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    } catch (...) {
        ::CloseHandle(h);
        handle_ = nullptr;
        if (claim_ != nullptr) ::CloseHandle(as_handle(claim_));
        claim_ = nullptr;
        throw;
    }
}

WinSerialTransport::~WinSerialTransport() { close(); }

void WinSerialTransport::close() {
    if (handle_ == nullptr) return;
    // Queued output gets a bounded time to leave, then it is dropped, so
    // that closing never waits on a stuck line.
    try {
        const Deadline deadline(std::min(write_budget(queued_output("close"), baud_), CLOSE_DRAIN_LIMIT));
        while (!deadline.passed() && queued_output("close") > 0) std::this_thread::sleep_for(DRAIN_POLL_STEP);
    } catch (const PortError&) {
        // A port that is gone has nothing left to send.
    }
    (void)::PurgeComm(as_handle(handle_), PURGE_TXABORT | PURGE_TXCLEAR);
    ::CloseHandle(as_handle(handle_));
    handle_ = nullptr;
    if (claim_ != nullptr) ::CloseHandle(as_handle(claim_));
    claim_ = nullptr;
}

void* WinSerialTransport::checked(const char* operation) const {
    if (handle_ == nullptr)
        throw PortError(PortErrorKind::Io, name_,
                        std::string(operation) + " on port " + name_ + " failed: port is closed");
    return handle_;
}

void WinSerialTransport::fail(const std::string& operation, unsigned long win_error) const {
    if (is_gone_error(win_error))
        throw PortError(PortErrorKind::Gone, name_,
                        "port " + name_ + " vanished (" + operation + ": " + win_text(win_error) + ")");
    throw PortError(PortErrorKind::Io, name_, operation + " on port " + name_ + " failed: " + win_text(win_error));
}

void WinSerialTransport::set_baud(std::uint32_t baud) {
    HANDLE h = as_handle(checked("setting the baud rate"));
    if (baud == 0) throw PortError(PortErrorKind::Unsupported, name_, "baud rate 0 is not a rate (port " + name_ + ")");
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) fail("reading line settings", ::GetLastError());
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    // An error must not stop every later read and write until it is cleared.
    dcb.fAbortOnError = FALSE;
    // The line levels stay as the job set them: a reset sequence must not
    // be undone by a baud change.
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!::SetCommState(h, &dcb)) {
        const DWORD err = ::GetLastError();
        if (is_unsupported_error(err))
            throw PortError(PortErrorKind::Unsupported, name_,
                            "baud rate " + std::to_string(baud) + " is not supported by port " + name_);
        fail("setting baud rate " + std::to_string(baud), err);
    }
    DCB now{};
    now.DCBlength = sizeof now;
    if (::GetCommState(h, &now) && now.BaudRate != 0 && !baud_close_enough(baud, now.BaudRate))
        throw PortError(PortErrorKind::Unsupported, name_,
                        "baud rate " + std::to_string(baud) + " is not supported by port " + name_ + " (driver set " +
                            std::to_string(now.BaudRate) + ")");
    baud_ = baud;
}

void WinSerialTransport::set_modem_line(bool dtr_line, bool level) {
    const char* operation = dtr_line ? "setting DTR" : "setting RTS";
    HANDLE h = as_handle(checked(operation));
    const DWORD function = dtr_line ? (level ? SETDTR : CLRDTR) : (level ? SETRTS : CLRRTS);
    if (!::EscapeCommFunction(h, function)) {
        const DWORD err = ::GetLastError();
        // A pseudo-terminal behind Wine refuses with a plain error; a pulled
        // adapter is told apart by the port's state.
        COMSTAT stat{};
        DWORD errors = 0;
        if (!::ClearCommError(h, &errors, &stat) && is_gone_error(::GetLastError())) fail(operation, err);
        modem_lines_supported_ = false;
    }
    (dtr_line ? dtr_ : rts_) = level;
}

void WinSerialTransport::set_dtr(bool level) { set_modem_line(true, level); }

void WinSerialTransport::set_rts(bool level) { set_modem_line(false, level); }

void WinSerialTransport::use_timeouts(std::uint32_t read_ms, std::uint32_t write_ms, const char* operation) {
    if (read_ms == read_timeout_ms_ && write_ms == write_timeout_ms_) return;
    COMMTIMEOUTS t{};
    if (read_ms == 0) {
        // Return at once with whatever has arrived.
        t.ReadIntervalTimeout = MAXDWORD;
    } else {
        // Return as soon as one byte has arrived, or after read_ms.
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = read_ms;
    }
    t.WriteTotalTimeoutConstant = write_ms;
    if (!::SetCommTimeouts(as_handle(handle_), &t)) fail(operation, ::GetLastError());
    read_timeout_ms_ = read_ms;
    write_timeout_ms_ = write_ms;
}

std::uint32_t WinSerialTransport::queued_output(const char* operation) const {
    COMSTAT stat{};
    DWORD errors = 0;
    if (!::ClearCommError(as_handle(checked(operation)), &errors, &stat)) fail(operation, ::GetLastError());
    return stat.cbOutQue;
}

void WinSerialTransport::write(std::span<const std::uint8_t> data) {
    HANDLE h = as_handle(checked("write"));
    const Millis budget = write_budget(data.size(), baud_);
    const Deadline deadline(budget);
    std::size_t done = 0;
    while (done < data.size()) {
        const auto left = static_cast<std::uint32_t>(std::max<Millis::rep>(deadline.remaining().count(), 1));
        use_timeouts(read_timeout_ms_ == 0xFFFFFFFFu ? 0 : read_timeout_ms_, left, "write");
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
        if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) fail("write", ::GetLastError());
        done += n;
        if (done < data.size() && deadline.passed())
            throw PortError(PortErrorKind::Io, name_,
                            "write to port " + name_ + " stalled: " + std::to_string(done) + " of " +
                                std::to_string(data.size()) + " bytes sent in " + std::to_string(budget.count()) +
                                " ms");
    }
}

ReadResult WinSerialTransport::read_some(std::span<std::uint8_t> buf, Millis timeout) {
    HANDLE h = as_handle(checked("read"));
    if (buf.empty()) return {};
    const Deadline deadline(timeout);
    for (;;) {
        const auto left = static_cast<std::uint64_t>(std::max<Millis::rep>(deadline.remaining().count(), 0));
        use_timeouts(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, MAX_READ_SLICE_MS)),
                     write_timeout_ms_ == 0xFFFFFFFFu ? 0 : write_timeout_ms_, "read");
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 20));
        if (!::ReadFile(h, buf.data(), want, &n, nullptr)) fail("read", ::GetLastError());
        if (n > 0) return {n, ReadStop::Complete};
        // Nothing within the time-out; a vanished adapter fails the state query.
        (void)queued_output("read");
        if (deadline.passed()) return {0, ReadStop::Timeout};
    }
}

void WinSerialTransport::flush_output() {
    const Millis budget = write_budget(queued_output("flush"), baud_);
    const Deadline deadline(budget);
    // FlushFileBuffers could wait for ever on a line held by the far end;
    // the driver's queue is watched instead, within the budget.
    while (queued_output("flush") > 0) {
        if (deadline.passed())
            throw PortError(PortErrorKind::Io, name_,
                            "output of port " + name_ + " did not drain within " + std::to_string(budget.count()) +
                                " ms");
        std::this_thread::sleep_for(std::min(deadline.remaining(), DRAIN_POLL_STEP));
    }
}

void WinSerialTransport::discard_input() {
    if (!::PurgeComm(as_handle(checked("discard input")), PURGE_RXABORT | PURGE_RXCLEAR))
        fail("discard input", ::GetLastError());
}

} // namespace zantool::serial
