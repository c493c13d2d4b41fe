// A libmodbus server for the interop tests: 65536 coils and holding
// registers behind one station on a serial device (one end of a socat pty
// pair), RTU, or with DEVICE tcp:PORT, a Modbus TCP server on 127.0.0.1:PORT
// that serves one connection after another. After every write it mirrors the non-zero registers and coils into a
// dump file ("R address value", "C address 1"), so that a test can check where
// the data landed without asking the tool under test.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void Dump(const modbus_mapping_t* mb, const std::string& path) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    for (int a = 0; a < mb->nb_registers; ++a)
        if (mb->tab_registers[a]) std::fprintf(f, "R %d %u\n", a, unsigned(mb->tab_registers[a]));
    for (int a = 0; a < mb->nb_bits; ++a)
        if (mb->tab_bits[a]) std::fprintf(f, "C %d 1\n", a);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DEVICE|tcp:PORT STATION DUMPFILE\n", argv[0]);
        return 2;
    }
    const std::string device = argv[1];
    const bool tcp = device.rfind("tcp:", 0) == 0;
    modbus_t* ctx = tcp ? modbus_new_tcp("127.0.0.1", std::atoi(device.c_str() + 4))
                        : modbus_new_rtu(argv[1], 19200, 'N', 8, 1);
    int listener = -1;
    if (!ctx || modbus_set_slave(ctx, std::atoi(argv[2])) != 0 ||
        (tcp ? (listener = modbus_tcp_listen(ctx, 1)) < 0 : modbus_connect(ctx) != 0)) {
        std::fprintf(stderr, "libmodbus server: cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    // The function code follows the header: the station in RTU, the MBAP
    // header in TCP.
    const int fcat = modbus_get_header_length(ctx);
    if (std::getenv("PLCRTU_MODBUS_DEBUG")) modbus_set_debug(ctx, TRUE);
    modbus_mapping_t* mb = modbus_mapping_new(65536, 0, 65536, 0);
    if (!mb) {
        std::fprintf(stderr, "libmodbus server: no memory for the mapping\n");
        return 1;
    }
    Dump(mb, argv[3]);
    std::printf("libmodbus server ready on %s\n", argv[1]);
    std::fflush(stdout);
    // libmodbus fills up to MODBUS_TCP_MAX_ADU_LENGTH bytes whatever the backend.
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    if (tcp && modbus_tcp_accept(ctx, &listener) < 0) return 1;
    for (;;) {
        const int rc = modbus_receive(ctx, query);
        if (tcp && rc < 0 && errno != EMBBADDATA) {
            // The client closed its connection: serve the next one.
            modbus_close(ctx);
            if (modbus_tcp_accept(ctx, &listener) < 0) return 1;
            continue;
        }
        if (rc < 0 && errno == EMBBADDATA && query[fcat] == 0x10) {
            // More than 123 registers make a request longer than the 256
            // bytes of an RTU frame, which libmodbus refuses before it reads
            // the rest. Let the rest of the frame pass, then answer the
            // refusal as modbus_reply answers any write above its limit.
            usleep(100000);
            modbus_flush(ctx);
            modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            continue;
        }
        if (rc <= 0) {
            // A bad CRC or a frame for another station: libmodbus has already
            // flushed the line; wait for the next request.
            if (rc < 0 && errno != EMBBADCRC) usleep(1000);
            continue;
        }
        modbus_reply(ctx, query, rc, mb);
        const int fc = query[fcat];
        if (fc == 0x05 || fc == 0x06 || fc == 0x0F || fc == 0x10) Dump(mb, argv[3]);
    }
}
