// plcrtu_crcspeed: the driver's Crc16 against the two table CRCs at every
// length from 6 to 7300 bytes, on either target (the 32-bit build runs under
// Wine). No Google Benchmark here, so that it builds with the cross compiler.
//
//   plcrtu_crcspeed [OUT.tsv]   prints the summary and the verdicts; the
//                               figures of every length go to OUT.tsv
//   PLCRTU_CRCSPEED_REPS=n      timing runs per length (default 21; the fastest counts)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frames/frames.h"  // plcrtu::Crc16, compiled into this program
#include "slice8.h"
#include "tablecrc.h"

namespace {

constexpr unsigned FIRST = 6, LAST = 7300;
constexpr unsigned BYTES_PER_RUN = 4096;  // short lengths repeat to about this many bytes a run

// Each is called through a pointer, one call per CRC: Crc16 itself, and the
// two table CRCs as functions of the same shape.
using Fn = std::uint16_t (*)(const std::uint8_t*, std::uint16_t);

const Fn Driver = plcrtu::Crc16;
std::uint16_t Table(const std::uint8_t* p, std::uint16_t n) { return bench::TableCrc(p, n); }
std::uint16_t Slice8(const std::uint8_t* p, std::uint16_t n) { return bench::SliceBy8Crc(p, n); }

volatile unsigned sink;

// ns per call, over `calls` independent calls; the data pointer is read
// again for each call, so no call can be hoisted out of the loop.
double Time(Fn f, const std::uint8_t* const volatile& data, std::uint16_t n, unsigned calls) {
    unsigned acc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < calls; ++i) acc += f(data, n);
    const auto t1 = std::chrono::steady_clock::now();
    sink = acc;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("PLCRTU_CRCSPEED_REPS");
    const unsigned reps = env ? static_cast<unsigned>(std::max(1, std::atoi(env))) : 21;
    std::vector<std::uint8_t> buf(LAST);
    std::uint32_t x = 0x12345678;
    for (auto& b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const std::uint8_t* const volatile data = buf.data();

    // The three must agree before any of them is timed.
    for (unsigned n = 0; n <= LAST; ++n) {
        const std::uint16_t len = static_cast<std::uint16_t>(n);
        const unsigned d = Driver(buf.data(), len), t = Table(buf.data(), len), s = Slice8(buf.data(), len);
        if (d != t || s != t) {
            std::fprintf(stderr, "plcrtu_crcspeed: the CRCs differ over %u bytes: %04x %04x %04x\n", n, d, t, s);
            return 1;
        }
    }

    const unsigned count = LAST - FIRST + 1;
    std::vector<double> drv(count, 1e30), tab(count, 1e30), s8(count, 1e30);
    for (unsigned r = 0; r < reps; ++r)
        for (unsigned n = FIRST; n <= LAST; ++n) {
            const unsigned calls = std::max(1u, BYTES_PER_RUN / n), i = n - FIRST;
            const std::uint16_t len = static_cast<std::uint16_t>(n);
            drv[i] = std::min(drv[i], Time(Driver, data, len, calls));
            tab[i] = std::min(tab[i], Time(Table, data, len, calls));
            s8[i] = std::min(s8[i], Time(Slice8, data, len, calls));
        }

    if (argc >= 2) {
        FILE* f = std::fopen(argv[1], "w");
        if (!f) {
            std::fprintf(stderr, "plcrtu_crcspeed: cannot write %s\n", argv[1]);
            return 1;
        }
        std::fprintf(f, "bytes\tCrc16 ns\ttable ns\tslice-by-8 ns\n");
        for (unsigned i = 0; i < count; ++i) std::fprintf(f, "%u\t%.2f\t%.2f\t%.2f\n", i + FIRST, drv[i], tab[i], s8[i]);
        std::fclose(f);
    }

    unsigned slower = 0, worst = FIRST;
    for (unsigned i = 0; i < count; ++i) {
        if (drv[i] > tab[i]) ++slower;
        if (drv[i] / tab[i] > drv[worst - FIRST] / tab[worst - FIRST]) worst = i + FIRST;
    }
    std::printf("Crc16 against the table CRCs at every length from %u to %u bytes (%zu-bit build, fastest of %u runs):\n\n",
                FIRST, LAST, sizeof(void*) * 8, reps);
    std::printf("| bytes | Crc16 ns | ns a byte | table CRC ns | Crc16 : table | slice-by-8 ns | Crc16 : slice-by-8 |\n");
    std::printf("|--:|--:|--:|--:|--:|--:|--:|\n");
    for (unsigned n : {6u, 7u, 8u, 25u, 73u, 255u, 1287u, 7300u}) {
        const unsigned i = n - FIRST;
        std::printf("| %u | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f |\n", n, drv[i], drv[i] / n, tab[i], drv[i] / tab[i],
                    s8[i], drv[i] / s8[i]);
    }
    const double at255 = drv[255 - FIRST] / s8[255 - FIRST], at7300 = drv[7300 - FIRST] / s8[7300 - FIRST];
    const bool fast = slower == 0, near = at255 <= 1.5 && at7300 <= 1.5;
    std::printf("\n- Crc16 at least as fast as the one-lookup table CRC at every length: %s (slower at %u of %u lengths; "
                "highest Crc16 : table %.2f, at %u bytes).\n",
                fast ? "holds" : "DOES NOT HOLD", slower, count, drv[worst - FIRST] / tab[worst - FIRST], worst);
    std::printf("- Crc16 within 1.5 x slice-by-8 at 255 and 7300 bytes: %s (%.2f and %.2f).\n",
                near ? "holds" : "DOES NOT HOLD", at255, at7300);
    return fast && near ? 0 : 1;
}
