#include "host/line/serial_line.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace plchost {

bool SetRs485(int fd, const std::string& device, const SerialOptions& options, std::string& why) {
    serial_rs485 rs{};
    // RTS high while sending and low after it: the driver enable of the
    // common transceivers.
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    // The kernel takes the delays in milliseconds; round up, never down, so
    // the transceiver is never switched too early.
    rs.delay_rts_before_send = (options.rtsDelayBeforeUs + 999) / 1000;
    rs.delay_rts_after_send = (options.rtsDelayAfterUs + 999) / 1000;
    if (ioctl(fd, TIOCSRS485, &rs) == 0) return true;
    const int err = errno;
    // ptys and many USB adapters do not know the request at all: their
    // transceiver switches direction by itself, or not at all.
    why = device + " refuses RS-485 mode (" + std::strerror(err) + ")" +
          (err == ENOTTY ? ": its driver has none, so its transceiver must switch direction by itself; going on"
                         : "; going on without it");
    return false;
}

bool CanDriveRts(int fd, const std::string& device, std::string& why) {
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) == 0) return true;
    why = device + " has no RTS line to drive (" + std::string(std::strerror(errno)) +
          "); --rts-toggle is ignored, going on";
    return false;
}

bool SetRts(int fd, bool on, std::string& why) {
    int bit = TIOCM_RTS;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
    why = std::strerror(errno);
    return false;
}

bool OutputQueued(int fd, std::size_t& queued) {
    int n = 0;
    if (ioctl(fd, TIOCOUTQ, &n) != 0 || n < 0) return false;
    queued = static_cast<std::size_t>(n);
    return true;
}

}  // namespace plchost
