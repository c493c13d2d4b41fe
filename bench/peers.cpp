// plcrtu_peers: the driver and libmodbus side by side in one run, on the same
// requests and the same replies, each through its public calls.
//
// libmodbus talks to a descriptor given with modbus_set_socket. This program
// defines read, write and select itself (a program's own definitions come
// before libc's for the libraries it loads), and answers them for that
// descriptor from memory: a write is kept as the frame sent, a read is served
// from the reply of the row, a select finds the line ready. Every other
// descriptor goes on to libc. So neither side pays for a system call, and the
// bytes libmodbus sends can be compared with the driver's.
//
// The driver's side does what a host does with the same line: it builds
// through DllFun, writes the frame, reads the reply into its receive buffer,
// has DllFun check it, and decodes the registers into uint16_t.
//
//   plcrtu_peers --cases FILE   writes the frames and replies of every row
//                               (for bench/peers_pymodbus.py) and exits
//   plcrtu_peers [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "support/tablecrc.h"

namespace peers {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "plcrtu_peers: %s\n", what.c_str());
    std::exit(1);
}

// ---- The line in memory ------------------------------------------------------

constexpr int LINE_FD = 1000;  // below FD_SETSIZE, and never opened here

struct Line {
    std::uint8_t sent[MODBUS_RTU_MAX_ADU_LENGTH * 8];
    std::size_t sentlen = 0;
    const std::uint8_t* reply = nullptr;
    std::size_t replylen = 0, readpos = 0;

    // Before each exchange: nothing sent yet, this reply waiting.
    void Serve(const Bytes& r) {
        sentlen = 0;
        reply = r.data();
        replylen = r.size();
        readpos = 0;
    }
    void Write(const std::uint8_t* p, std::size_t n) {
        if (sentlen + n > sizeof sent) Fail("more sent than the line holds");
        std::memcpy(sent + sentlen, p, n);
        sentlen += n;
    }
    std::size_t Read(std::uint8_t* p, std::size_t n) {
        const std::size_t k = std::min(n, replylen - readpos);
        std::memcpy(p, reply + readpos, k);
        readpos += k;
        return k;
    }
    Bytes Sent() const { return Bytes(sent, sent + sentlen); }
};
Line line;

template <class F>
F Next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) Fail(std::string("no libc ") + name);
    return reinterpret_cast<F>(f);
}

}  // namespace peers

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    if (fd != peers::LINE_FD) {
        static const auto next = peers::Next<ssize_t (*)(int, void*, size_t)>("read");
        return next(fd, buf, n);
    }
    return static_cast<ssize_t>(peers::line.Read(static_cast<std::uint8_t*>(buf), n));
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    if (fd != peers::LINE_FD) {
        static const auto next = peers::Next<ssize_t (*)(int, const void*, size_t)>("write");
        return next(fd, buf, n);
    }
    peers::line.Write(static_cast<const std::uint8_t*>(buf), n);
    return static_cast<ssize_t>(n);
}

extern "C" int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv) {
    if (nfds != peers::LINE_FD + 1 || !rd || !FD_ISSET(peers::LINE_FD, rd)) {
        static const auto next = peers::Next<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)>("select");
        return next(nfds, rd, wr, ex, tv);
    }
    // Ready while the reply lasts; once it is used up, the time-out at once.
    return peers::line.readpos < peers::line.replylen ? 1 : 0;
}

namespace peers {

const Bytes NOTHING;  // the reply to a frame that only goes out
constexpr std::uint8_t STATION = 1;
constexpr std::uint16_t ADDRESS = 100;  // areas 'N' and 'M' have base 0

std::vector<std::uint16_t> Values(unsigned n, std::uint16_t from) {
    std::vector<std::uint16_t> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(from + 0x0101 * i);
    return v;
}

Bytes Sealed(Bytes b) {
    const std::uint16_t crc = oracle::TableCrc(b.data(), b.size());
    b.push_back(static_cast<std::uint8_t>(crc));
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    return b;
}

// The reply of a device to a read of these registers: station, 03, byte
// count, the values high byte first, CRC.
Bytes ReadReply(const std::vector<std::uint16_t>& values) {
    Bytes b = {STATION, 0x03, static_cast<std::uint8_t>(2 * values.size())};
    for (std::uint16_t v : values) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return Sealed(b);
}

std::string HexOf(const Bytes& b) {
    std::string s;
    char t[4];
    for (std::uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// ---- The driver as a host drives it -------------------------------------------

std::uint16_t U16At(const std::uint8_t* rec, unsigned off) {
    std::uint16_t v;
    std::memcpy(&v, rec + off, 2);
    return v;
}

struct Driver {
    bench::DllFunPtr dll = bench::LoadDriver();
    Bytes rec = Bytes(PLCREQUEST_MINSIZE, 0);
    Bytes send = Bytes(SENDBUF_MINSIZE, 0);
    Bytes recv = Bytes(SENDBUF_MINSIZE, 0);
    Bytes block = Bytes(BLOCKBUF_SIZE(MAXBLOCKWORDS), 0);
    std::uint8_t opcode = OP_READ;

    Driver(std::uint8_t area, std::uint8_t op, std::uint16_t count, double bitvalue,
           const std::vector<std::uint16_t>& words) {
        const std::int32_t element = ADDRESS;
        rec[REQ_OFF_AREA] = area;
        rec[REQ_OFF_STATION] = STATION;
        std::memcpy(rec.data() + REQ_OFF_ADDR, &element, 4);
        std::memcpy(rec.data() + REQ_OFF_COUNT, &count, 2);
        std::memcpy(rec.data() + REQ_OFF_BITVALUE, &bitvalue, 8);
        // The host stores words to write in its own order, low byte first.
        for (std::size_t i = 0; i < words.size(); ++i) {
            rec[REQ_OFF_WRITEDATA + 2 * i] = static_cast<std::uint8_t>(words[i]);
            rec[REQ_OFF_WRITEDATA + 2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        }
        opcode = op;
        Build();
        if (U16At(rec.data(), REQ_OFF_FRAMENUM) != 1) Fail("the driver planned other than one frame");
    }
    void Call() {
        bench::binding = {send.data(), rec.data(), recv.data(), block.data()};
        dll(bench::Bind);
    }
    void Build() {
        rec[REQ_OFF_OPCODE] = opcode;
        Call();
    }
    unsigned SendLen() const { return U16At(rec.data(), REQ_OFF_SENDLEN); }
    unsigned RecvLen() const { return U16At(rec.data(), REQ_OFF_RECVLEN); }
    Bytes Frame() const { return Bytes(send.begin(), send.begin() + SendLen()); }
    // Sends the frame the plan names and reads the planned reply.
    void Exchange() {
        line.Write(send.data(), SendLen());
        const std::size_t want = RecvLen();
        if (line.Read(recv.data(), want) != want) Fail("the reply is shorter than planned");
    }
    bool Check() {
        rec[REQ_OFF_CURFRAME] = 1;
        rec[REQ_OFF_OPCODE] = OP_CHECK;
        Call();
        return rec[REQ_OFF_RECVOK] == 1;
    }
    // The host's side of a good read reply: the data stand at offset 0.
    void Decode(std::uint16_t* dest, unsigned n) const {
        for (unsigned i = 0; i < n; ++i) dest[i] = static_cast<std::uint16_t>(recv[2 * i] << 8 | recv[2 * i + 1]);
    }
};

modbus_t* Libmodbus() {
    static modbus_t* ctx = [] {
        // The device name and line settings are never used: nothing is opened.
        modbus_t* c = modbus_new_rtu("/dev/null", 19200, 'E', 8, 1);
        if (!c || modbus_set_slave(c, STATION) != 0 || modbus_set_socket(c, LINE_FD) != 0)
            Fail("libmodbus: no RTU context");
        return c;
    }();
    return ctx;
}

// ---- Rows --------------------------------------------------------------------

// One row of the table: the driver's body and libmodbus's body, each with a
// check of its outcome, and the frame each sends for the comparison.
struct Row {
    std::string key, label;
    Bytes request;  // the driver's frame
    Bytes reply;    // what the line answers
    std::function<void()> plcrtu, libmodbus;
    std::function<std::string()> plcrtu_ok, libmodbus_ok;
};

std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}

// Registers both sides with Google Benchmark, each body inlined into its
// timing loop, and keeps them for the comparison before the timing.
template <class P, class L>
void AddRow(const std::string& key, const std::string& label, const Bytes& request, const Bytes& reply, P plcrtu,
            L libmodbus, std::function<std::string()> plcrtu_ok, std::function<std::string()> libmodbus_ok) {
    Rows().push_back({key, label, request, reply, plcrtu, libmodbus, plcrtu_ok, libmodbus_ok});
    benchmark::RegisterBenchmark(("Peer/" + key + "/plcrtu").c_str(), [plcrtu, plcrtu_ok](benchmark::State& state) {
        for (auto _ : state) plcrtu();
        const std::string fault = plcrtu_ok();
        if (!fault.empty()) state.SkipWithError(fault.c_str());
    });
    benchmark::RegisterBenchmark(("Peer/" + key + "/libmodbus").c_str(),
                                 [libmodbus, libmodbus_ok](benchmark::State& state) {
                                     for (auto _ : state) libmodbus();
                                     const std::string fault = libmodbus_ok();
                                     if (!fault.empty()) state.SkipWithError(fault.c_str());
                                 });
}

struct Tally {
    std::size_t runs = 0, good = 0;
    std::string fault;
    void Count(bool ok, const char* what) {
        ++runs;
        if (ok) ++good;
        else if (fault.empty()) fault = what;
    }
    std::string Verdict(const std::string& name) const {
        if (runs == 0) return name + ": never ran";
        if (good != runs) return name + ": " + std::to_string(runs - good) + " of " + std::to_string(runs) + " runs failed (" + fault + ")";
        return {};
    }
};

bool SameValues(const std::uint16_t* got, const std::vector<std::uint16_t>& want) {
    return std::memcmp(got, want.data(), 2 * want.size()) == 0;
}

void AddRead(unsigned count) {
    const std::vector<std::uint16_t> values = Values(count, 0x1234);
    auto drv = std::make_shared<Driver>('N', OP_READ, static_cast<std::uint16_t>(count), 0.0, values);
    const Bytes request = drv->Frame();
    const Bytes reply = ReadReply(values);
    if (reply.size() != drv->RecvLen()) Fail("the driver plans another reply length");
    const Bytes raw(request.begin(), request.end() - 2);  // libmodbus adds the CRC itself
    const std::string n = std::to_string(count);
    auto dest = std::make_shared<std::vector<std::uint16_t>>(count);

    // Build: the request made and written to the line.
    {
        auto t1 = std::make_shared<Tally>(), t2 = std::make_shared<Tally>();
        AddRow("build_read_" + n, "build a read of " + n + " registers", request, NOTHING,
                          [drv, t1, request] {
                              line.Serve(NOTHING);
                              drv->Build();
                              line.Write(drv->send.data(), drv->SendLen());
                              t1->Count(line.sentlen == request.size(), "no frame");
                          },
                          [raw, t2, request] {
                              line.Serve(NOTHING);
                              const int rc = modbus_send_raw_request(Libmodbus(), raw.data(), static_cast<int>(raw.size()));
                              t2->Count(rc == static_cast<int>(request.size()), "modbus_send_raw_request failed");
                          },
                          [t1] { return t1->Verdict("plcrtu"); }, [t2] { return t2->Verdict("libmodbus"); });
    }
    // Check and decode a reply of 2n + 5 bytes.
    {
        auto t1 = std::make_shared<Tally>(), t2 = std::make_shared<Tally>();
        auto rsp = std::make_shared<Bytes>(MODBUS_RTU_MAX_ADU_LENGTH);
        AddRow("check_read_" + n, "check and decode a " + std::to_string(reply.size()) + "-byte reply",
                          request, reply,
                          [drv, t1, dest, values, reply, count] {
                              line.Serve(reply);
                              if (line.Read(drv->recv.data(), reply.size()) != reply.size()) Fail("short reply");
                              const bool ok = drv->Check();
                              if (ok) drv->Decode(dest->data(), count);
                              t1->Count(ok && SameValues(dest->data(), values), "a good reply rejected or misread");
                          },
                          [t2, rsp, dest, values, reply, count] {
                              line.Serve(reply);
                              const int rc = modbus_receive_confirmation(Libmodbus(), rsp->data());
                              const bool ok = rc == static_cast<int>(reply.size());
                              if (ok)
                                  for (unsigned i = 0; i < count; ++i)
                                      (*dest)[i] = static_cast<std::uint16_t>((*rsp)[3 + 2 * i] << 8 | (*rsp)[4 + 2 * i]);
                              t2->Count(ok && SameValues(dest->data(), values),
                                        "modbus_receive_confirmation failed or misread");
                          },
                          [t1] { return t1->Verdict("plcrtu"); }, [t2] { return t2->Verdict("libmodbus"); });
    }
    // The whole transaction: build, send, receive, check, decode.
    {
        auto t1 = std::make_shared<Tally>(), t2 = std::make_shared<Tally>();
        AddRow("txn_read_" + n, "read " + n + " registers: the whole transaction", request, reply,
                          [drv, t1, dest, values, reply, count] {
                              line.Serve(reply);
                              drv->Build();
                              drv->Exchange();
                              const bool ok = drv->Check();
                              if (ok) drv->Decode(dest->data(), count);
                              t1->Count(ok && SameValues(dest->data(), values), "a good reply rejected or misread");
                          },
                          [t2, dest, values, reply, count] {
                              line.Serve(reply);
                              const int rc = modbus_read_registers(Libmodbus(), ADDRESS, static_cast<int>(count), dest->data());
                              t2->Count(rc == static_cast<int>(count) && SameValues(dest->data(), values),
                                        "modbus_read_registers failed or misread");
                          },
                          [t1] { return t1->Verdict("plcrtu"); }, [t2] { return t2->Verdict("libmodbus"); });
    }
}

// A write as libmodbus's write calls do it: the request built and sent, the
// 8-byte echo received and checked.
template <class Peer>
void AddWrite(const std::string& key, const std::string& label, std::uint8_t area, std::uint16_t count,
              double bitvalue, Peer peer, int peer_rc) {
    const std::vector<std::uint16_t> values = Values(count, 0x0A0B);
    auto drv = std::make_shared<Driver>(area, OP_WRITE, count, bitvalue, values);
    const Bytes request = drv->Frame();
    const Bytes echo = Sealed(Bytes(request.begin(), request.begin() + 6));
    if (echo.size() != drv->RecvLen()) Fail(key + ": the driver plans another echo length");
    auto t1 = std::make_shared<Tally>(), t2 = std::make_shared<Tally>();
    AddRow(key, label, request, echo,
                      [drv, t1, echo] {
                          line.Serve(echo);
                          drv->Build();
                          drv->Exchange();
                          t1->Count(drv->Check(), "the echo rejected");
                      },
                      [t2, echo, peer, peer_rc] {
                          line.Serve(echo);
                          t2->Count(peer() == peer_rc, "the write call failed");
                      },
                      [t1] { return t1->Verdict("plcrtu"); }, [t2] { return t2->Verdict("libmodbus"); });
}

void AddRows() {
    AddRead(10);
    AddRead(125);
    static const std::vector<std::uint16_t> words = Values(123, 0x0A0B);
    AddWrite("write_123", "write 123 registers, echo checked", 'N', 123, 0.0,
             [] { return modbus_write_registers(Libmodbus(), ADDRESS, 123, words.data()); }, 123);
    AddWrite("write_coil", "write one coil, echo checked", 'M', 0, 1.0,
             [] { return modbus_write_bit(Libmodbus(), ADDRESS, 1); }, 1);
}

// Each side once, outside the timing: it must succeed, and libmodbus must
// send the driver's frame byte for byte.
void Compare() {
    for (Row& r : Rows()) {
        line.Serve(r.reply);
        r.plcrtu();
        if (!r.request.empty() && r.key.rfind("check_", 0) != 0 && line.Sent() != r.request)
            Fail(r.key + ": the driver sent " + HexOf(line.Sent()) + ", not " + HexOf(r.request));
        line.Serve(r.reply);
        r.libmodbus();
        if (r.key.rfind("check_", 0) != 0 && line.Sent() != r.request)
            Fail(r.key + ": libmodbus sent " + HexOf(line.Sent()) + ", the driver " + HexOf(r.request));
        for (const auto& ok : {r.plcrtu_ok, r.libmodbus_ok}) {
            const std::string fault = ok();
            if (!fault.empty()) Fail(r.key + ": " + fault);
        }
    }
}

// The rows' frames and replies for pymodbus, one row a line:
// key, label, request hex, reply hex (tab-separated).
void WriteCases(const char* path) {
    FILE* f = std::fopen(path, "w");
    if (!f) Fail(std::string("cannot write ") + path);
    for (const Row& r : Rows())
        std::fprintf(f, "%s\t%s\t%s\t%s\n", r.key.c_str(), r.label.c_str(), HexOf(r.request).c_str(),
                     HexOf(r.reply).c_str());
    if (std::fclose(f) != 0) Fail(std::string("cannot write ") + path);
}

}  // namespace peers

int main(int argc, char** argv) {
    peers::AddRows();
    peers::Compare();
    if (argc == 3 && std::strcmp(argv[1], "--cases") == 0) {
        peers::WriteCases(argv[2]);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    modbus_free(peers::Libmodbus());
    return 0;
}
