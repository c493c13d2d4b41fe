// Fuzzes DllFun the way a host calls it: one call with a request taken from
// the input (any operation code, area, counts, bit value, block buffer and a
// stale plan), then a reply check with a reply taken from the input.
//
// Every buffer lies in its own mapping with an inaccessible page straight
// before and after it, and is exactly as large as the host contract requires
// for that request, so a single byte read or written too far faults. Each
// input runs twice: once with every buffer flush against the guard behind it,
// once flush against the guard in front of it.
//
// After each call the target compares the whole record, the send buffer, the
// receive buffer and the block buffer with what the call may leave there,
// computed here from the request alone.
//
// Input layout (missing bytes read as 0):
//    0  opcode            1  area            2  station
//    3  flags: 1 null sendbuf, 2 null recvbuf, 4 null blockbuf,
//              8 give the reply a correct CRC, 16 aim curframe at a planned frame
//    4  curframe for the check
//    5  addr (4 bytes, little-endian)       9  count (2 bytes, little-endian)
//   11  bitvalue (8 bytes, little-endian IEEE double)
//   19  framenum of the stale plan (2 bytes)
//   21  recvlen, dataoff, datalen (2 bytes each) of the stale plan entry that
//       byte 4 names
//   27  seed of the filler bytes
//   28  block buffer header (9 bytes: count high first, 2 unused, station,
//       element number high first)
//   37  the reply
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plcrtu/plcrtu.h"
#include "tablecrc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t RECORD = PLCREQUEST_MINSIZE;
constexpr std::size_t HEADER = 37;

[[noreturn]] void Fail(const char* what, const char* placement, unsigned opcode, unsigned area) {
    std::fprintf(stderr, "plcrtu fuzz: %s (opcode %u, area 0x%02X, buffers flush to the %s guard)\n", what, opcode,
                 area, placement);
    std::abort();
}

// A buffer in its own mapping, between two inaccessible pages.
struct Guarded {
    std::uint8_t* map = nullptr;
    std::size_t maplen = 0;
    std::uint8_t* p = nullptr;
    std::size_t size = 0;

    Guarded(std::size_t n, bool flushend) : size(n) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t body = (n + page - 1) / page * page;
        maplen = body + 2 * page;
        void* m = mmap(nullptr, maplen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::perror("plcrtu fuzz: mmap");
            std::abort();
        }
        map = static_cast<std::uint8_t*>(m);
        if (mprotect(map, page, PROT_NONE) != 0 || mprotect(map + page + body, page, PROT_NONE) != 0) {
            std::perror("plcrtu fuzz: mprotect");
            std::abort();
        }
        p = flushend ? map + page + body - n : map + page;
    }
    ~Guarded() { munmap(map, maplen); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    Bytes Copy() const { return Bytes(p, p + size); }
};

// What the callback hands over on the next call.
struct Binding {
    std::uint8_t* send;
    std::uint8_t* request;
    std::uint8_t* recv;
    std::uint8_t* block;
    PlcRequest** reqtable;
    int calls;
};
Binding bind;

void PLCRTU_CDECL Bind(unsigned char** sendcell, PlcRequest** requestcell, unsigned char** recvcell,
                       unsigned char** blockcell, void**, void**, PlcRequest** reqtable) {
    ++bind.calls;
    *sendcell = bind.send;
    *requestcell = reinterpret_cast<PlcRequest*>(bind.request);
    *recvcell = bind.recv;
    *blockcell = bind.block;
    bind.reqtable = reqtable;
}

unsigned U16(const std::uint8_t* p, unsigned off) {
    std::uint16_t v;
    std::memcpy(&v, p + off, 2);
    return v;
}
void Put16(std::uint8_t* p, unsigned off, unsigned v) {
    const std::uint16_t w = static_cast<std::uint16_t>(v);
    std::memcpy(p + off, &w, 2);
}
void Put32(std::uint8_t* p, unsigned off, std::uint32_t v) { std::memcpy(p + off, &v, 4); }

// Filler bytes, so that stale plans, words and untouched bytes differ.
struct Filler {
    std::uint32_t s;
    std::uint8_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<std::uint8_t>(s >> 11);
    }
    void Fill(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) p[i] = Next();
    }
};

enum class Kind { Nothing, WordRead, BitRead, WordWrite, BitWrite, BlockRead, BlockWrite, Check };

bool In(const char* letters, std::uint8_t area) { return area != 0 && std::strchr(letters, area) != nullptr; }
constexpr const char* WORDLETTERS = "NOPQRacdefghijklmns";
constexpr const char* BITLETTERS = "CEFHIJKLMSTUVXYpqr";
constexpr const char* WRITABLEBITS = "CEFHIJKLMSTUVYpq";

Kind Route(std::uint8_t opcode, std::uint8_t area) {
    switch (opcode) {
    case OP_READ:
    case 10:
    case 11:
    case 12:
    case 13:
        if (In(WORDLETTERS, area)) return Kind::WordRead;
        if (In(BITLETTERS, area)) return Kind::BitRead;
        return Kind::Nothing;
    case OP_WRITE:
        if (In(WORDLETTERS, area)) return Kind::WordWrite;
        if (In(WRITABLEBITS, area)) return Kind::BitWrite;
        return Kind::Nothing;
    case OP_CHECK: return Kind::Check;
    case OP_WRITEWORDS: return Kind::WordWrite;
    case OP_READWORDS: return Kind::WordRead;
    case OP_BLOCKWRITE: return Kind::BlockWrite;
    case OP_BLOCKREAD: return Kind::BlockRead;
    default: return Kind::Nothing;
    }
}

// One planned frame as the host contract describes it.
struct Frame {
    unsigned sendlen, sendoff, recvlen, dataoff, datalen;
    std::uint8_t function;
};

// The plan a build must leave, and the send buffer it needs, from the request
// alone.
struct Expected {
    bool build = false;  // the call fills a plan (possibly of 0 frames)
    std::vector<Frame> frames;
    bool frameaddr = false;   // read builders record the element numbers
    bool framewords = false;  // only the block read records register counts
    std::int32_t addr = 0;
    std::size_t sendsize = 0;
};

Expected Model(Kind kind, const std::uint8_t* rec, const std::uint8_t* blockhdr, bool nullsend, bool nullblock) {
    Expected e;
    std::int32_t addr;
    std::memcpy(&addr, rec + REQ_OFF_ADDR, 4);
    e.addr = addr;
    const unsigned count = U16(rec, REQ_OFF_COUNT);
    switch (kind) {
    case Kind::Nothing:
    case Kind::Check: return e;
    case Kind::WordRead:
    case Kind::BitRead:
        e.frames.push_back({8, 0, (2 * count + 5) & 0xFFFF, 3, (2 * count) & 0xFFFF,
                            static_cast<std::uint8_t>(kind == Kind::WordRead ? 0x03 : 0x01)});
        e.frameaddr = true;
        e.sendsize = 8;
        break;
    case Kind::BitWrite: {
        double v;
        std::memcpy(&v, rec + REQ_OFF_BITVALUE, 8);
        // A value with no coil state builds nothing; the contract still asks
        // for the 8 bytes of a bit write.
        if (v == 1.0 || v == 0.0) e.frames.push_back({8, 0, 8, 0, 0, 0x05});
        e.sendsize = 8;
        break;
    }
    case Kind::WordWrite: {
        const unsigned c = std::min(count, 640u);
        const unsigned len = c == 1 ? 8 : 2 * c + 9;
        e.frames.push_back({len, 0, 8, 0, 0, static_cast<std::uint8_t>(c == 1 ? 0x06 : 0x10)});
        e.sendsize = len;
        break;
    }
    case Kind::BlockRead: {
        const unsigned n = std::min(count, 640u);
        for (unsigned i = 0; 32 * i < n; ++i) {
            const unsigned q = std::min(n - 32 * i, 32u);
            e.frames.push_back({8, 8 * i, 2 * q + 5, 3, 2 * q, 0x03});
        }
        e.frameaddr = e.framewords = true;
        e.sendsize = 8 * e.frames.size();
        break;
    }
    case Kind::BlockWrite: {
        const unsigned n = static_cast<unsigned>(blockhdr[0] << 8 | blockhdr[1]);
        if (n > MAXBLOCKWORDS) break;  // more than a plan holds: nothing is built
        for (unsigned i = 0; 32 * i < n; ++i) {
            const unsigned q = std::min(n - 32 * i, 32u);
            e.frames.push_back({2 * q + 9, 73 * i, 8, 0, 0, 0x10});
        }
        if (!e.frames.empty()) e.sendsize = 73 * (e.frames.size() - 1) + e.frames.back().sendlen;
        break;
    }
    }
    e.build = true;
    if (nullsend || (kind == Kind::BlockWrite && nullblock)) {
        e.frames.clear();
        e.sendsize = 0;
    }
    return e;
}

// The receive buffer a check needs: the larger of recvlen and dataoff +
// datalen of the frame curframe names. A curframe that names no frame of the
// plan needs none: the driver then reads nothing.
struct CheckPlan {
    bool valid;
    unsigned recvlen, dataoff, datalen;
    std::size_t Size() const { return valid ? std::max<std::size_t>(recvlen, std::size_t{dataoff} + datalen) : 0; }
};
CheckPlan PlanOf(const std::uint8_t* rec) {
    const unsigned k = rec[REQ_OFF_CURFRAME];
    CheckPlan c{};
    c.valid = k >= 1 && k <= U16(rec, REQ_OFF_FRAMENUM) && k <= MAXFRAMES;
    if (c.valid) {
        c.recvlen = U16(rec, REQ_OFF_RECVLEN + 2 * (k - 1));
        c.dataoff = U16(rec, REQ_OFF_DATAOFF + 2 * (k - 1));
        c.datalen = U16(rec, REQ_OFF_DATALEN + 2 * (k - 1));
    }
    return c;
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t At(std::size_t i) const { return i < size ? data[i] : 0; }
    unsigned Le16(std::size_t i) const { return static_cast<unsigned>(At(i) | At(i + 1) << 8); }
};

struct Run {
    const Input& in;
    bool flushend;
    const char* placement;
    std::uint8_t opcode, area, flags;

    [[noreturn]] void Fail(const char* what) const { ::Fail(what, placement, opcode, area); }
    void Expect(bool ok, const char* what) const {
        if (!ok) Fail(what);
    }

    void Call() {
        bind.calls = 0;
        bind.reqtable = nullptr;
        Expect(DllFun(Bind) == 0, "DllFun returned non-zero");
        Expect(bind.calls == 1, "the callback was not called exactly once");
        Expect(bind.reqtable[1] == reinterpret_cast<PlcRequest*>(bind.request),
               "reqtable entry 1 does not name the request");
        Expect(bind.reqtable[0] == nullptr, "reqtable entry 0 was written");
    }

    // A check of the reply held in recv against the plan in rec; everything
    // but recvok and the front of the receive buffer must stay as it was.
    void Check(std::uint8_t* rec, Guarded* send, Guarded* block, const std::uint8_t* reply, std::size_t replylen) {
        const CheckPlan plan = PlanOf(rec);
        Guarded recv(plan.Size(), flushend);
        Filler fill{0x9E3779B9u ^ in.At(27)};
        fill.Fill(recv.p, recv.size);
        std::memcpy(recv.p, reply, std::min(replylen, recv.size));
        const bool nullrecv = flags & 2;
        const bool measurable = plan.valid && plan.recvlen >= 2 && !nullrecv;
        if ((flags & 8) && measurable) {
            const std::uint16_t c = oracle::TableCrc(recv.p, plan.recvlen - 2);
            recv.p[plan.recvlen - 2] = static_cast<std::uint8_t>(c);
            recv.p[plan.recvlen - 1] = static_cast<std::uint8_t>(c >> 8);
        }
        const Bytes recvbefore = recv.Copy();
        Bytes recbefore(rec, rec + RECORD);
        const Bytes sendbefore = send ? send->Copy() : Bytes();
        const Bytes blockbefore = block ? block->Copy() : Bytes();

        bool good = false;
        if (measurable) {
            const std::uint16_t c = oracle::TableCrc(recv.p, plan.recvlen - 2);
            good = recv.p[plan.recvlen - 2] == (c & 0xFF) && recv.p[plan.recvlen - 1] == (c >> 8);
        }
        bind.recv = nullrecv ? nullptr : recv.p;
        Call();

        recbefore[REQ_OFF_RECVOK] = good ? 1 : 0;
        Expect(std::memcmp(rec, recbefore.data(), RECORD) == 0,
               good ? "a good check changed the record beyond recvok, or did not set it to 1"
                    : "a failed check changed the record beyond recvok, or did not set it to 0");
        Bytes recvafter = recvbefore;
        if (good) std::memmove(recvafter.data(), recvafter.data() + plan.dataoff, plan.datalen);
        Expect(recv.Copy() == recvafter,
               good ? "a good check did not move exactly datalen bytes from dataoff to the front"
                    : "a failed check changed the receive buffer");
        if (send) Expect(send->Copy() == sendbefore, "a check changed the send buffer");
        if (block) Expect(block->Copy() == blockbefore, "a check changed the block buffer");
    }

    void Go() {
        const bool nullsend = flags & 1, nullblock = flags & 4;
        const Kind kind = Route(opcode, area);
        Filler fill{0x2545F491u ^ in.At(27)};

        // The record: filler, the request, a stale plan.
        Guarded rec(RECORD, flushend);
        fill.Fill(rec.p, RECORD);
        std::uint8_t* r = rec.p;
        r[REQ_OFF_AREA] = area;
        r[REQ_OFF_STATION] = in.At(2);
        r[REQ_OFF_OPCODE] = opcode;
        r[REQ_OFF_CURFRAME] = in.At(4);
        for (int i = 0; i < 4; ++i) r[REQ_OFF_ADDR + i] = in.At(5 + static_cast<std::size_t>(i));
        Put16(r, REQ_OFF_COUNT, in.Le16(9));
        for (int i = 0; i < 8; ++i) r[REQ_OFF_BITVALUE + i] = in.At(11 + static_cast<std::size_t>(i));
        Put16(r, REQ_OFF_FRAMENUM, in.Le16(19));
        if (in.At(4) >= 1 && in.At(4) <= MAXFRAMES) {
            const unsigned e = in.At(4) - 1u;
            Put16(r, REQ_OFF_RECVLEN + 2 * e, in.Le16(21));
            Put16(r, REQ_OFF_DATAOFF + 2 * e, in.Le16(23));
            Put16(r, REQ_OFF_DATALEN + 2 * e, in.Le16(25));
        }

        // The block buffer: 9 + 2N bytes for the N words its header names, for
        // a block write; no byte at all for anything else, which has no use
        // for it. Words past what a plan can hold stay zero.
        std::uint8_t hdr[9];
        for (std::size_t i = 0; i < 9; ++i) hdr[i] = in.At(28 + i);
        const std::size_t blockwords = static_cast<std::size_t>(hdr[0] << 8 | hdr[1]);
        const bool useblock = kind == Kind::BlockWrite && !nullblock;
        Guarded block(useblock ? 9 + 2 * blockwords : 0, flushend);
        if (useblock) {
            std::memcpy(block.p, hdr, 9);
            fill.Fill(block.p + 9, 2 * std::min<std::size_t>(blockwords, MAXBLOCKWORDS));
        }

        const Expected e = Model(kind, r, hdr, nullsend, nullblock);
        Guarded send(e.sendsize, flushend);
        fill.Fill(send.p, send.size);

        const std::uint8_t* reply = in.data + std::min(in.size, HEADER);
        const std::size_t replylen = in.size - std::min(in.size, HEADER);

        bind = Binding{};
        bind.request = r;
        bind.send = nullsend ? nullptr : send.p;
        bind.block = useblock ? block.p : nullptr;

        if (kind == Kind::Check) {
            Check(r, &send, &block, reply, replylen);
        } else {
            const Bytes recbefore(r, r + RECORD);
            const Bytes sendbefore = send.Copy();
            const Bytes blockbefore = block.Copy();
            bind.recv = nullptr;  // a build has no use for it
            Call();
            Expect(block.Copy() == blockbefore, "a build changed the block buffer");
            if (!e.build) {
                Expect(std::memcmp(r, recbefore.data(), RECORD) == 0, "a request that routes nowhere changed the record");
                Expect(send.Copy() == sendbefore, "a request that routes nowhere changed the send buffer");
            } else {
                ExpectPlan(e, r, recbefore, send, sendbefore);
            }
        }

        // Then the host hands over a reply for one frame of whatever plan the
        // record now holds.
        r[REQ_OFF_OPCODE] = OP_CHECK;
        const unsigned framenum = U16(r, REQ_OFF_FRAMENUM);
        unsigned k = in.At(4);
        if ((flags & 16) && framenum > 0) k = 1 + (k == 0 ? 0 : k - 1) % std::min(framenum, unsigned{MAXFRAMES});
        r[REQ_OFF_CURFRAME] = static_cast<std::uint8_t>(k);
        Check(r, &send, &block, reply, replylen);
    }

    void ExpectPlan(const Expected& e, std::uint8_t* r, const Bytes& recbefore, const Guarded& send,
                    const Bytes& sendbefore) const {
        // The record the build must leave: the old one with the plan entries
        // of its frames, framenum and curframe, and nothing else.
        Bytes want = recbefore;
        std::uint8_t* w = want.data();
        for (unsigned i = 0; i < e.frames.size(); ++i) {
            const Frame& f = e.frames[i];
            Put16(w, REQ_OFF_SENDLEN + 2 * i, f.sendlen);
            Put16(w, REQ_OFF_SENDOFF + 2 * i, f.sendoff);
            Put16(w, REQ_OFF_RECVLEN + 2 * i, f.recvlen);
            Put16(w, REQ_OFF_DATAOFF + 2 * i, f.dataoff);
            Put16(w, REQ_OFF_DATALEN + 2 * i, f.datalen);
            if (e.frameaddr) Put32(w, REQ_OFF_FRAMEADDR + 4 * i, static_cast<std::uint32_t>(e.addr) + 32 * i);
            if (e.framewords) w[REQ_OFF_FRAMEWORDS + i] = static_cast<std::uint8_t>((f.datalen) / 2);
        }
        Put16(w, REQ_OFF_FRAMENUM, static_cast<unsigned>(e.frames.size()));
        w[REQ_OFF_CURFRAME] = 0;
        for (unsigned off = 0; off < RECORD; ++off) {
            if (r[off] == w[off]) continue;
            const bool plan = off >= REQ_OFF_SENDLEN && off < REQ_OFF_DATALEN + 2 * MAXFRAMES;
            std::fprintf(stderr, "record byte %u is 0x%02X, expected 0x%02X (%u frames expected)\n", off, r[off],
                         w[off], static_cast<unsigned>(e.frames.size()));
            Fail(plan ? "the plan differs from the one the request asks for, or a stale entry changed"
                      : "the build wrote a record byte that it may not write");
        }

        // Every planned frame lies inside the send buffer and ends in its CRC;
        // no byte outside the frames changed.
        std::vector<bool> covered(send.size, false);
        for (const Frame& f : e.frames) {
            Expect(std::size_t{f.sendoff} + f.sendlen <= send.size, "a planned frame lies outside the send buffer");
            const std::uint8_t* p = send.p + f.sendoff;
            const std::uint16_t c = oracle::TableCrc(p, f.sendlen - 2);
            Expect(p[f.sendlen - 2] == (c & 0xFF) && p[f.sendlen - 1] == (c >> 8), "a planned frame has a bad CRC");
            Expect(p[1] == f.function, "a planned frame carries the wrong function code");
            for (unsigned j = 0; j < f.sendlen; ++j) covered[f.sendoff + j] = true;
        }
        for (std::size_t i = 0; i < send.size; ++i) {
            if (!covered[i] && send.p[i] != sendbefore[i]) Fail("a send-buffer byte outside every frame changed");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool crcok = [] {
        const char digits[] = "123456789";
        return oracle::TableCrc(reinterpret_cast<const std::uint8_t*>(digits), 9) == oracle::CRC_CHECK_VALUE;
    }();
    if (!crcok) {
        std::fprintf(stderr, "plcrtu fuzz: the reference CRC misses its check value 0x4B37\n");
        std::abort();
    }
    const Input in{data, size};
    for (const bool flushend : {true, false}) {
        Run run{in, flushend, flushend ? "end" : "start", in.At(0), in.At(1), in.At(3)};
        run.Go();
    }
    return 0;
}
