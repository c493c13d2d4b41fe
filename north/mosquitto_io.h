// Buffered socket I/O under libmosquitto, for plain TCP connections.
//
// libmosquitto makes a system call for nearly every step of a message: a
// write() per packet, a one-byte write() to its internal wake-up pipe per
// packet queued (which nothing reads in our external loop), and three
// read()s per packet received (the command byte, the length, the rest), so
// a QoS 1 message costs about five system calls. On a virtual machine with
// the usual mitigations a system call costs microseconds, and those calls
// were most of a poller's CPU.
//
// This layer redirects the library's own read() and write() calls (its
// entries in its import table, patched once; nothing else in the process is
// touched) to a pair of buffers per connection: a read fills the input
// buffer with one read() of up to 64 KiB and serves the library's small
// reads from it; a write is appended to the output buffer, which the
// network thread flushes with one write() after each mosquitto_loop_write;
// the wake-up byte is dropped. The library still parses, builds and tracks
// every packet: only the system calls under it are batched.
//
// A connection is the network thread's (Attach per thread); calls from
// any other thread, or on any other descriptor, go to the C library as
// before. TLS connections are left alone (OpenSSL does its own reads).
// Where the import table cannot be patched (another architecture, a
// library built otherwise), Install() says so and the library's plain
// calls stay: slower, not different.
#ifndef PLCRTU_NORTH_MOSQUITTO_IO_H
#define PLCRTU_NORTH_MOSQUITTO_IO_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace plcnorth::mosqio {

// Patches libmosquitto's read and write (once per process); false, with
// why, when it cannot (then nothing is patched). PLCRTU_MQTT_PLAIN_IO=1
// in the environment turns the layer off.
bool Install(std::string& why);
bool Installed();

class Socket {
public:
    // This thread's buffered connection from here on, or none (nullptr).
    static void Attach(Socket* s);

    // The descriptor to buffer (mosquitto_socket); a new one drops what the
    // buffers held for the old.
    void Use(int fd);
    int Fd() const { return fd_; }
    bool Readable() const { return inpos_ < inlen_; }  // bytes the library has not read yet
    // poll() saw bytes waiting: the next read asks the kernel.
    void Arm() { drained_ = false; }
    bool Pending() const { return outpos_ < out_.size(); }  // bytes not yet handed to the kernel
    // Hands the output buffer to the kernel: true when it took all of it or
    // would block (the rest waits for POLLOUT), false with errno on an error.
    bool Flush();
    // Straight through from here on (so a DISCONNECT is written before the
    // library closes the socket).
    void Bypass() { bypass_ = true; }

    // For the hooks.
    long Read(void* buf, std::size_t n);
    long Write(const void* buf, std::size_t n);
    bool bypass_ = false;
    int wakefd_[2] = {-1, -1};  // the library's wake-up pair, whose writes are dropped

private:
    static constexpr std::size_t kIn = 64 * 1024, kOut = 256 * 1024;
    int fd_ = -1;
    std::unique_ptr<char[]> in_{new char[kIn]};
    std::size_t inpos_ = 0, inlen_ = 0;
    bool drained_ = false;  // the last read from the kernel emptied the socket
    std::vector<char> out_;
    std::size_t outpos_ = 0;
};

}  // namespace plcnorth::mosqio

#endif
