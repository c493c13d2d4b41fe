// The POSIX transports as libmodbus holds a line: a port's modes set from
// nothing whatever the last program left, and put back on close; a wait that
// a signal interrupts goes on with the time left; a stop request ends a wait
// at once. On a pty pair, through the real termios layer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/line/line_description.h"
#include "host/line/resolve.h"
#include "host/line/stop.h"
#include "host/line/transport.h"

namespace {

using plchost::NowMicros;

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    termios Modes() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
};

// What a terminal program (a shell, a modem tool) leaves on a port:
// hardware and software flow control, line editing, echo, CR and NL mapped.
termios LeftOver(const Pty& p) {
    termios t = p.Modes();
    t.c_cflag |= CRTSCTS;
    t.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(p.slave, TCSANOW, &t);
    return p.Modes();
}

TEST(SerialModes, WhatTheLastProgramLeftIsClearedAndPutBackOnClose) {
    Pty p;
    ASSERT_FALSE(p.path.empty());
    const termios before = LeftOver(p);
    ASSERT_TRUE(before.c_cflag & CRTSCTS);
    plchost::LineSettings line;
    line.baud = 19200;
    line.stop = 2;
    {
        std::unique_ptr<plchost::Transport> port;
        const plchost::Error opened = plchost::OpenSerial(p.path, line, port);
        ASSERT_TRUE(opened.ok()) << opened.text;
        const termios t = p.Modes();
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));

        // Bytes that a cooked line would eat or change pass as they are:
        // CR, NL, ^C, XON, XOFF, DEL, and a byte with the top bit set.
        const std::vector<std::uint8_t> in = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0xFF, 0x00};
        ASSERT_EQ(write(p.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
        std::vector<std::uint8_t> got;
        std::uint8_t buf[64];
        for (int i = 0; i < 20 && got.size() < in.size(); ++i) {
            std::size_t n = 0;
            const plchost::Error e = port->Recv(buf, sizeof buf, 100, n);
            ASSERT_TRUE(e.ok()) << e.text;
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, in);
        const plchost::Error sent = port->Send(in.data(), in.size());
        ASSERT_TRUE(sent.ok()) << sent.text;
        std::vector<std::uint8_t> out(in.size() + 8);
        std::size_t have = 0;
        for (int i = 0; i < 20 && have < in.size(); ++i) {
            const ssize_t n = read(p.master, out.data() + have, out.size() - have);
            if (n > 0) have += static_cast<std::size_t>(n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out.resize(have);
        EXPECT_EQ(out, in) << "no NL turned into CR NL on the way out";
    }
    const termios after = p.Modes();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

extern "C" void Nothing(int) {}

// Sends sig to the calling thread at each of the given times from now.
std::thread Poke(int sig, std::vector<int> ms) {
    const pthread_t target = pthread_self();
    return std::thread([=] {
        int at = 0;
        for (int t : ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(t - at));
            at = t;
            pthread_kill(target, sig);
        }
    });
}

TEST(Waits, ASignalDoesNotCutAWaitShort) {
    struct sigaction sa {}, old {};
    sa.sa_handler = Nothing;  // no SA_RESTART: poll returns EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    Pty p;
    std::unique_ptr<plchost::Transport> port;
    const plchost::Error opened = plchost::OpenSerial(p.path, plchost::LineSettings{}, port);
    ASSERT_TRUE(opened.ok()) << opened.text;
    std::uint8_t buf[16];
    for (const unsigned timeout : {300u, 0u}) {
        std::thread poke = Poke(SIGUSR1, {50, 100, 150});
        const std::uint64_t start = NowMicros();
        std::size_t n = 0;
        const plchost::Error e = port->Recv(buf, sizeof buf, timeout, n);
        const std::uint64_t took = NowMicros() - start;
        poke.join();
        EXPECT_TRUE(e.ok()) << e.text;
        EXPECT_EQ(n, 0u);
        if (timeout) {
            EXPECT_GE(took, 1000ull * timeout - 2000) << "the wait ended at a signal";
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// The silence before a frame: never shorter than asked, and not the 50 to
// 150 us a plain sleep oversleeps on a common machine, which at 115200 baud
// is a tenth of the silence and a tenth of the line's pace. On a machine
// busy with other work (the tests run in parallel) every wait comes back
// later, so the median is held to 20 us or to half a plain sleep's measured
// beside it, turn about, whichever is more.
TEST(Waits, TheSilenceBeforeAFrameEndsOnTimeNeverEarly) {
    std::vector<std::uint64_t> late, plain;
    for (unsigned k = 0; k < 200; ++k) {
        const std::uint64_t us = 1750u + 37u * (k % 7u);
        std::uint64_t start = NowMicros();
        plchost::WaitMicros(us);
        std::uint64_t took = NowMicros() - start;
        ASSERT_GE(took, us) << "wait " << k << " ended early";
        late.push_back(took - us);
        start = NowMicros();
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        took = NowMicros() - start;
        plain.push_back(took > us ? took - us : 0u);
    }
    std::sort(late.begin(), late.end());
    std::sort(plain.begin(), plain.end());
    const std::uint64_t median = late[late.size() / 2], sleep = plain[plain.size() / 2];
    EXPECT_LT(median, std::max<std::uint64_t>(20u, sleep / 2))
        << "median lateness " << median << " us; a plain sleep's " << sleep << " us";
}

TEST(Waits, AStopRequestEndsAWaitAtOnceAndFailsIt) {
    ASSERT_TRUE(plchost::PrepareStop());
    Pty p;
    std::unique_ptr<plchost::Transport> port;
    const plchost::Error opened = plchost::OpenSerial(p.path, plchost::LineSettings{}, port);
    ASSERT_TRUE(opened.ok()) << opened.text;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plchost::RequestStop();
    });
    std::uint8_t buf[16];
    const std::uint64_t start = NowMicros();
    std::size_t n = 0;
    const plchost::Error e = port->Recv(buf, sizeof buf, 5000, n);
    const std::uint64_t took = NowMicros() - start;
    stopper.join();
    EXPECT_EQ(e.kind, plchost::Kind::stopped) << e.text;
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(plchost::StopRequested());
    EXPECT_LT(took, 400000u);
    // The wait between scans ends at once too, and nothing waits once cleared.
    EXPECT_TRUE(plchost::SleepUnlessStopped(5000));
    plchost::ClearStop();
    EXPECT_FALSE(plchost::SleepUnlessStopped(20));
    const plchost::Error after = port->Recv(buf, sizeof buf, 20, n);
    EXPECT_TRUE(after.ok()) << after.text;
    EXPECT_EQ(n, 0u);
}

// A line's own stop ends that line's wait and no other's.
TEST(Waits, ALinesStopEndsItsWaitOnly) {
    Pty a, b;
    std::unique_ptr<plchost::Transport> pa, pb;
    const plchost::Error ea = plchost::OpenSerial(a.path, plchost::LineSettings{}, pa);
    const plchost::Error eb = plchost::OpenSerial(b.path, plchost::LineSettings{}, pb);
    ASSERT_TRUE(ea.ok() && eb.ok()) << ea.text << eb.text;
    plchost::StopSignal stop;
    pa->SetStop(&stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Request();
    });
    std::uint8_t buf[16];
    const std::uint64_t start = NowMicros();
    std::size_t n = 0;
    EXPECT_EQ(pa->Recv(buf, sizeof buf, 5000, n).kind, plchost::Kind::stopped);
    EXPECT_LT(NowMicros() - start, 400000u);
    stopper.join();
    EXPECT_TRUE(pa->Stopped());
    EXPECT_FALSE(plchost::StopRequested());
    // The other line waits its whole time, as asked.
    const std::uint64_t other = NowMicros();
    const plchost::Error waited = pb->Recv(buf, sizeof buf, 150, n);
    EXPECT_TRUE(waited.ok() && n == 0) << waited.text;
    EXPECT_GE(NowMicros() - other, 150000u);
    stop.Clear();
    const plchost::Error cleared = pa->Recv(buf, sizeof buf, 20, n);
    EXPECT_TRUE(cleared.ok() && n == 0) << cleared.text;
}

// A line's stop that ends a send waiting on a port nobody reads makes the
// send stopped, not a broken line that would be closed and reopened.
TEST(Waits, AStopEndsAWaitingSendAsStopped) {
    Pty p;
    std::unique_ptr<plchost::Transport> port;
    const plchost::Error opened = plchost::OpenSerial(p.path, plchost::LineSettings{}, port);
    ASSERT_TRUE(opened.ok()) << opened.text;
    plchost::StopSignal stop;
    port->SetStop(&stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Request();
    });
    const std::vector<std::uint8_t> frame(1 << 20, 0x55);  // more than the pty holds
    const plchost::Error sent = port->Send(frame.data(), frame.size());
    stopper.join();
    EXPECT_EQ(sent.kind, plchost::Kind::stopped) << sent.text;
    EXPECT_EQ(sent.station, 0x55);
}

// One program on a port at a time: a second opener is told that the port
// is in use and by whom, and the first's line is left as it was. flock
// holds where TIOCEXCL does not (for root).
TEST(SerialExclusive, ASecondOpenerIsToldTheHolder) {
    Pty p;
    ASSERT_FALSE(p.path.empty());
    plchost::LineSettings slow;
    slow.baud = 9600;
    std::unique_ptr<plchost::Transport> first, second;
    const plchost::Error opened = plchost::OpenSerial(p.path, slow, first);
    ASSERT_TRUE(opened.ok()) << opened.text;
    plchost::LineSettings fast;
    fast.baud = 115200;
    plchost::Error e = plchost::OpenSerial(p.path, fast, second);
    EXPECT_EQ(e.kind, plchost::Kind::io);
    EXPECT_FALSE(second);
    EXPECT_NE(e.text.find(p.path + " is in use by process " + std::to_string(getpid())), std::string::npos) << e.text;
    // Undisturbed: its speed, and its bytes.
    const termios t = p.Modes();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    const std::uint8_t frame[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    const plchost::Error sent = first->Send(frame, sizeof frame);
    ASSERT_TRUE(sent.ok()) << sent.text;
    std::uint8_t got[16];
    EXPECT_EQ(read(p.master, got, sizeof got), static_cast<ssize_t>(sizeof frame));
    // Closed, the port is free again, though the pty's other end stays open.
    first.reset();
    e = plchost::OpenSerial(p.path, fast, second);
    EXPECT_TRUE(e.ok() && second) << e.text;
}

// Every rate of the one table is set through termios and read back by the
// other end as the same rate; a rate outside it never reaches the port.
TEST(SerialSpeeds, EveryRateOfTheTableIsSetAndNoOther) {
    for (unsigned baud : plchost::BAUD_RATES) {
        std::string path;
        std::unique_ptr<plchost::Transport> controller, port;
        plchost::Error e = plchost::OpenPty(path, controller);
        ASSERT_TRUE(e.ok()) << e.text;
        plchost::LineSettings line;
        line.baud = baud;
        line.stop = 2;
        e = plchost::OpenSerial(path, line, port);
        ASSERT_TRUE(e.ok()) << baud << ": " << e.text;
        plchost::LineSettings seen;
        ASSERT_TRUE(controller->PeerLine(seen)) << baud;
        EXPECT_EQ(seen.baud, baud);
        EXPECT_EQ(seen.stop, 2u) << baud;
    }
    for (unsigned baud : {0u, 300u, 14400u, 1000000u}) {
        std::string path;
        std::unique_ptr<plchost::Transport> controller, port;
        plchost::Error e = plchost::OpenPty(path, controller);
        ASSERT_TRUE(e.ok()) << e.text;
        plchost::LineSettings line;
        line.baud = baud;
        e = plchost::OpenSerial(path, line, port);
        EXPECT_EQ(e.kind, plchost::Kind::refused) << baud;
        EXPECT_FALSE(port) << baud;
        EXPECT_EQ(e.text, "unsupported baud rate " + std::to_string(baud) + ": expected one of " + plchost::BaudList());
    }
}

// A send to a peer that reset the connection fails with an error; with
// SIGPIPE at its default, as in any C host, the process lives to say so.
TEST(SocketSend, APeerResetIsAnErrorNotASignal) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::unique_ptr<plchost::Transport> port;
    const plchost::Error opened = plchost::OpenTcp("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), port);
    ASSERT_TRUE(opened.ok()) << opened.text;
    const int peer = accept(listener, nullptr, nullptr);
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint8_t frame[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    // The first send meets the reset, the ones after a connection gone.
    plchost::Error sent;
    for (int i = 0; i < 3; ++i) {
        sent = port->Send(frame, sizeof frame);
        EXPECT_EQ(sent.kind, plchost::Kind::io) << i << ": " << sent.text;
    }
    EXPECT_NE(sent.text.find("cannot send"), std::string::npos) << sent.text;
    close(listener);
    sigaction(SIGPIPE, &old, nullptr);
}

// A resolver that never answers (here: for 3 s) costs a caller its deadline
// and no more, a stop ends the wait at once, and the lookups left behind are
// bounded; a numeric address never reaches the resolver.
int Unanswered(const char*, const char*, const addrinfo*, addrinfo**) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return EAI_AGAIN;
}

TEST(Resolve, BoundedStoppableAndNumericAddressesSkipIt) {
    using plchost::Kind;
    plchost::Addresses out;
    plchost::Error e = plchost::ResolveWith(Unanswered, "127.0.0.1", 502, NowMicros() + 100000, nullptr, out);
    EXPECT_TRUE(e.ok()) << e.text;
    EXPECT_TRUE(out);

    std::uint64_t start = NowMicros();
    e = plchost::ResolveWith(Unanswered, "plc.example", 502, start + 200000, nullptr, out);
    EXPECT_EQ(e.kind, Kind::io) << e.text;
    EXPECT_LT(NowMicros() - start, 300000u);
    EXPECT_NE(e.text.find("cannot resolve plc.example"), std::string::npos) << e.text;

    plchost::StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Request();
    });
    start = NowMicros();
    e = plchost::ResolveWith(Unanswered, "plc.example", 502, start + 2000000, &stop, out);
    stopper.join();
    EXPECT_LT(NowMicros() - start, 300000u);
    EXPECT_EQ(e.kind, Kind::stopped) << e.text;

    // Two left running; two more, then the next is refused without a thread.
    for (int i = 0; i < plchost::MAX_ABANDONED_LOOKUPS - 2; ++i)
        EXPECT_EQ(plchost::ResolveWith(Unanswered, "plc.example", 502, NowMicros() + 10000, nullptr, out).kind, Kind::io);
    start = NowMicros();
    e = plchost::ResolveWith(Unanswered, "plc.example", 502, start + 2000000, nullptr, out);
    EXPECT_EQ(e.kind, Kind::io);
    EXPECT_LT(NowMicros() - start, 50000u);
    EXPECT_NE(e.text.find("still waiting for the resolver"), std::string::npos) << e.text;
}

}  // namespace
