// plcrtu_bench: what each operation costs through DllFun, side by side with
// a table-driven CRC and memcpy over the same bytes; Crc16 also beside a
// slice-by-8 table CRC.
//
//   plcrtu_bench [Google Benchmark flags]   timings
//   plcrtu_bench --icount [reps]            each row reps times between
//                                           callgrind client requests (bench/callgrind.sh)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define PLCRTU_HAVE_CALLGRIND 1
#endif

#include "cases.h"
#include "frames/frames.h"  // plcrtu::Crc16, compiled into this program: the driver exports only DllFun
#include "slice8.h"
#include "tablecrc.h"

namespace bench {

// The table CRCs as functions of their own, called once per run as Crc16 is.
__attribute__((noinline)) std::uint16_t OneLookupCall(const std::uint8_t* p, std::size_t n) { return TableCrc(p, n); }
__attribute__((noinline)) std::uint16_t Slice8Call(const std::uint8_t* p, std::size_t n) { return SliceBy8Crc(p, n); }

// The baselines. Out of line and named Baseline*, so that callgrind can
// count exactly them (--toggle-collect), as it counts exactly DllFun.
__attribute__((noinline)) unsigned BaselineTableCrc(const Run* runs, std::size_t n) {
    unsigned acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc ^= OneLookupCall(runs[i].data, runs[i].len);
    return acc;
}

__attribute__((noinline)) unsigned BaselineSlice8Crc(const Run* runs, std::size_t n) {
    unsigned acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc ^= Slice8Call(runs[i].data, runs[i].len);
    return acc;
}

__attribute__((noinline)) unsigned BaselineBitwiseCrc(const Run* runs, std::size_t n) {
    unsigned acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc ^= plcrtu::Crc16(runs[i].data, static_cast<std::uint16_t>(runs[i].len));
    return acc;
}

__attribute__((noinline)) void BaselineMemcpy(std::uint8_t* dst, const Run* runs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(dst, runs[i].data, runs[i].len);
        dst += runs[i].len;
    }
}

// What a builder cannot avoid: write each frame's bytes and seal them with
// the bitwise CRC.
struct SealJob {
    const std::uint8_t* body;
    unsigned off, len;
};
__attribute__((noinline)) void BaselineSeal(std::uint8_t* send, const SealJob* jobs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* frame = send + jobs[i].off;
        std::memcpy(frame, jobs[i].body, jobs[i].len);
        const std::uint16_t crc = plcrtu::Crc16(frame, static_cast<std::uint16_t>(jobs[i].len));
        frame[jobs[i].len] = static_cast<std::uint8_t>(crc);
        frame[jobs[i].len + 1] = static_cast<std::uint8_t>(crc >> 8);
    }
}

namespace {

struct Row {
    std::string name;
    std::function<void()> once;
    std::function<std::string()> verify;  // empty text when all is well
    std::function<void()> reset;
    std::map<std::string, double> counters;
};

std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}

// Registers a row with Google Benchmark, the body inlined into the timing
// loop, and keeps a copy for the instruction count.
template <class Body>
void AddRow(const std::string& name, Body body, std::function<std::string()> verify = {},
            std::function<void()> reset = {}, std::map<std::string, double> counters = {}) {
    Rows().push_back({name, body, verify, reset, counters});
    benchmark::RegisterBenchmark(name.c_str(), [body, verify, reset, counters](benchmark::State& state) {
        if (reset) reset();
        for (auto _ : state) body();
        for (const auto& c : counters) state.counters[c.first] = c.second;
        if (verify) {
            const std::string fault = verify();
            if (!fault.empty()) state.SkipWithError(fault.c_str());
        }
    });
}

// Storage that outlives registration: fixtures, reply copies, scratch.
std::vector<std::unique_ptr<Fixture>> fixtures;
std::vector<std::unique_ptr<Bytes>> buffers;
std::vector<std::unique_ptr<std::vector<Run>>> runlists;
std::vector<std::unique_ptr<std::vector<SealJob>>> joblists;

Bytes* Keep(Bytes b) {
    buffers.push_back(std::make_unique<Bytes>(std::move(b)));
    return buffers.back().get();
}
std::vector<Run>* Keep(std::vector<Run> r) {
    runlists.push_back(std::make_unique<std::vector<Run>>(std::move(r)));
    return runlists.back().get();
}

Bytes* Scratch() { return Keep(Bytes(2 * SENDBUF_MINSIZE + 4096, 0)); }

// The table-driven CRC and memcpy over the same runs as a measured row.
void AddBaselines(const std::string& row, const std::vector<Run>& runs) {
    const std::vector<Run>* r = Keep(runs);
    AddRow(row + "~tablecrc", [r] {
        unsigned acc = BaselineTableCrc(r->data(), r->size());
        benchmark::DoNotOptimize(acc);
    });
    std::uint8_t* dst = Scratch()->data();
    AddRow(row + "~memcpy", [r, dst] {
        BaselineMemcpy(dst, r->data(), r->size());
        benchmark::ClobberMemory();
    });
}

std::string Verdict(bool ok, const std::string& what) { return ok ? std::string() : what; }

// The fixed cost of a call: the export, the callback and the routing of an
// operation code the driver serves with nothing.
void AddIgnoredCall() {
    constexpr std::uint8_t UNSERVED_OPCODE = 7;
    const DllFunPtr dll = LoadDriver();
    Bytes* record = Keep(Bytes(PLCREQUEST_MINSIZE, 0));
    const Bytes* pristine = Keep(*record);
    std::uint8_t* rec = record->data();
    rec[REQ_OFF_OPCODE] = UNSERVED_OPCODE;
    AddRow(
        "Call/unserved_opcode",
        [dll, rec] {
            binding.request = rec;
            dll(Bind);
        },
        [record, pristine] {
            Bytes expected = *pristine;
            expected[REQ_OFF_OPCODE] = UNSERVED_OPCODE;
            return Verdict(*record == expected, "Call/unserved_opcode: the driver wrote into the record");
        });
}

void AddBuild(Fixture& f) {
    const DllFunPtr dll = LoadDriver();
    std::uint8_t* rec = f.rec.data();
    std::uint8_t* send = f.send.data();
    std::uint8_t* block = f.block.data();
    const std::uint8_t op = f.operation->opcode;
    const std::string name = std::string("Build/") + f.operation->key;
    const Fixture* fp = &f;
    unsigned framebytes = 0;
    for (const FramePlan& p : f.plan) framebytes += p.sendlen;
    AddRow(
        name,
        [dll, rec, send, block, op] {
            rec[REQ_OFF_OPCODE] = op;
            binding.send = send;
            binding.request = rec;
            binding.block = block;
            dll(Bind);
        },
        [fp, name] {
            return Verdict(std::memcmp(fp->send.data(), fp->framecopy.data(), fp->send.size()) == 0,
                           name + ": the frames differ from the first build");
        },
        {}, {{"crc_bytes", TotalLen(f.sealed)}, {"frame_bytes", framebytes}});
    AddBaselines(name, f.sealed);

    auto* jobs = new std::vector<SealJob>();
    joblists.emplace_back(jobs);
    for (std::size_t i = 0; i < f.plan.size(); ++i)
        jobs->push_back({f.sealed[i].data, f.plan[i].sendoff, f.sealed[i].len});
    std::uint8_t* dst = Scratch()->data();
    AddRow(name + "~seal", [jobs, dst] {
        BaselineSeal(dst, jobs->data(), jobs->size());
        benchmark::ClobberMemory();
    });
}

// A check of frame 1 of the fixture's plan, on a reply of its own. A good
// reply is checked and moved again and again (its data repeat its header);
// a bad one has its last CRC byte flipped and is rejected every time.
void AddCheck(Fixture& f, const std::string& kind, bool good) {
    const DllFunPtr dll = LoadDriver();
    std::uint8_t* rec = f.rec.data();
    Bytes reply = f.replies[0];
    if (!good) reply.back() ^= 0x01;
    const Bytes* pristine = Keep(reply);
    Bytes* buf = Keep(reply);
    std::uint8_t* recv = buf->data();
    const std::string name = "Check/" + kind + (good ? "" : "/rejected");
    AddRow(
        name,
        [dll, rec, recv] {
            rec[REQ_OFF_CURFRAME] = 1;
            rec[REQ_OFF_OPCODE] = OP_CHECK;
            binding.request = rec;
            binding.recv = recv;
            dll(Bind);
        },
        [rec, buf, pristine, good, name] {
            if (rec[REQ_OFF_RECVOK] != (good ? 1 : 0)) return name + ": recvok is not " + (good ? "1" : "0");
            return Verdict(*buf == *pristine, name + ": the reply buffer holds other bytes than the reply");
        },
        {}, {{"crc_bytes", static_cast<double>(reply.size() - 2)}, {"moved_bytes", good ? f.plan[0].datalen : 0}});
    AddBaselines(name, {{pristine->data(), static_cast<unsigned>(pristine->size() - 2)}});
}

void AddTransaction(Fixture& f) {
    struct Tally {
        std::size_t runs = 0, good = 0;
    };
    auto tally = std::make_shared<Tally>();
    const DllFunPtr dll = LoadDriver();
    std::uint8_t* rec = f.rec.data();
    std::uint8_t* send = f.send.data();
    std::uint8_t* block = f.block.data();
    const std::uint8_t op = f.operation->opcode;
    std::vector<std::uint8_t*> replies;
    for (Bytes& r : f.replies) replies.push_back(r.data());
    const std::vector<Bytes> pristine = f.replies;
    const Fixture* fp = &f;
    const std::string name = std::string("Txn/") + f.operation->key;
    AddRow(
        name,
        [dll, rec, send, block, op, replies, tally] {
            rec[REQ_OFF_OPCODE] = op;
            binding.send = send;
            binding.request = rec;
            binding.block = block;
            dll(Bind);
            const std::size_t n = replies.size();
            for (std::size_t k = 0; k < n; ++k) {
                rec[REQ_OFF_CURFRAME] = static_cast<std::uint8_t>(k + 1);
                rec[REQ_OFF_OPCODE] = OP_CHECK;
                binding.recv = replies[k];
                dll(Bind);
                tally->good += rec[REQ_OFF_RECVOK];
            }
            ++tally->runs;
        },
        [tally, fp, pristine, name] {
            if (tally->good != tally->runs * fp->plan.size())
                return name + ": " + std::to_string(tally->runs * fp->plan.size() - tally->good) + " of " +
                       std::to_string(tally->runs * fp->plan.size()) + " replies were rejected";
            return Verdict(fp->replies == pristine, name + ": a reply buffer holds other bytes than the reply");
        },
        [tally] { *tally = Tally(); },
        {{"crc_bytes", TotalLen(f.sealed) + TotalLen(f.checked)},
         {"frames", static_cast<double>(f.plan.size())},
         {"wire_chars", f.operation->sendbytes + f.operation->replybytes}});
    std::vector<Run> runs = f.sealed;
    runs.insert(runs.end(), f.checked.begin(), f.checked.end());
    AddBaselines(name, runs);
}

const Bytes& CrcData() {
    static const Bytes data = [] {
        Bytes d(SENDBUF_MINSIZE);
        std::uint32_t x = 0x12345678;
        for (auto& b : d) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return d;
    }();
    return data;
}

void AddCrcRows() {
    for (unsigned n : {6u, 8u, 25u, 73u, 255u, 7300u}) {
        const std::string name = "Crc16/" + std::to_string(n);
        const std::vector<Run>* r = Keep(std::vector<Run>{{CrcData().data(), n}});
        AddRow(
            name,
            [r] {
                unsigned acc = BaselineBitwiseCrc(r->data(), r->size());
                benchmark::DoNotOptimize(acc);
            },
            {}, {}, {{"crc_bytes", n}});
        AddBaselines(name, *r);
        AddRow(name + "~slice8", [r] {
            unsigned acc = BaselineSlice8Crc(r->data(), r->size());
            benchmark::DoNotOptimize(acc);
        });
    }
    // The same 256 bytes of three kinds: a loop whose branches the data
    // decide shows it here, in time and in instructions.
    Bytes* zeros = Keep(Bytes(256, 0x00));
    Bytes* ones = Keep(Bytes(256, 0xFF));
    const std::pair<const char*, const std::uint8_t*> kinds[] = {
        {"zeros", zeros->data()}, {"ones", ones->data()}, {"random", CrcData().data()}};
    for (const auto& k : kinds) {
        const std::vector<Run>* r = Keep(std::vector<Run>{{k.second, 256}});
        AddRow(std::string("Crc16data/") + k.first, [r] {
            unsigned acc = BaselineBitwiseCrc(r->data(), r->size());
            benchmark::DoNotOptimize(acc);
        });
    }
}

// The two CRCs must agree with each other, with the published check value,
// and (through MakeFixture) with every frame the driver builds.
void VerifyCrcs() {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (TableCrc(digits, 9) != CRC_CHECK_VALUE) Fail("the table-driven CRC of \"123456789\" is not 0x4B37");
    if (SliceBy8Crc(digits, 9) != CRC_CHECK_VALUE) Fail("the slice-by-8 CRC of \"123456789\" is not 0x4B37");
    if (plcrtu::Crc16(digits, 9) != CRC_CHECK_VALUE) Fail("Crc16 of \"123456789\" is not 0x4B37");
    for (unsigned v = 0; v < 65536; ++v) {
        const std::uint8_t two[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        if (plcrtu::Crc16(two, 2) != TableCrc(two, 2)) Fail("Crc16 and the table-driven CRC differ on two bytes");
    }
    const Bytes& d = CrcData();
    for (unsigned n = 0; n <= d.size(); n += (n < 300 ? 1 : 997))
        if (plcrtu::Crc16(d.data(), static_cast<std::uint16_t>(n)) != TableCrc(d.data(), n) ||
            SliceBy8Crc(d.data(), n) != TableCrc(d.data(), n))
            Fail("Crc16, slice-by-8 and the table-driven CRC differ over " + std::to_string(n) + " bytes");
}

void Register() {
    VerifyCrcs();
    for (const Operation& s : Cases()) fixtures.push_back(std::make_unique<Fixture>(MakeFixture(s)));
    auto fixture = [](const char* key) -> Fixture& {
        for (auto& f : fixtures)
            if (std::strcmp(f->operation->key, key) == 0) return *f;
        Fail(std::string("no case ") + key);
    };
    AddIgnoredCall();
    for (auto& f : fixtures) AddBuild(*f);
    // The largest reply of every kind.
    AddCheck(fixture("word_read_125"), "word_read_255B", true);
    AddCheck(fixture("word_read_125"), "word_read_255B", false);
    AddCheck(fixture("bit_read_125"), "bit_read_255B", true);
    AddCheck(fixture("bit_read_125"), "bit_read_255B", false);
    AddCheck(fixture("block_read_32"), "block_read_69B", true);
    AddCheck(fixture("block_read_32"), "block_read_69B", false);
    AddCheck(fixture("word_write_640"), "write_echo_8B", true);
    for (auto& f : fixtures) AddTransaction(*f);
    AddCrcRows();
}

int CountInstructions(unsigned reps) {
#if defined(PLCRTU_HAVE_CALLGRIND)
    for (Row& row : Rows()) {
        if (row.reset) row.reset();
        row.once();  // first call outside the count
        CALLGRIND_ZERO_STATS;
        for (unsigned i = 0; i < reps; ++i) row.once();
        CALLGRIND_DUMP_STATS_AT(row.name.c_str());
        if (row.verify) {
            const std::string fault = row.verify();
            if (!fault.empty()) Fail(fault);
        }
        std::printf("%s %u\n", row.name.c_str(), reps);
    }
    return 0;
#else
    (void)reps;
    Fail("built without valgrind/callgrind.h: no instruction counts");
#endif
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::Register();
    if (argc >= 2 && std::strcmp(argv[1], "--icount") == 0)
        return bench::CountInstructions(argc >= 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 100);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
