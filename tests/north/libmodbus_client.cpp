// A libmodbus Modbus TCP client for the plant tests, so that a second,
// independent Modbus TCP stack reads and writes through serve:
//
//   libmodbus_client PORT UNIT read ADDRESS COUNT     prints the registers, one a line
//   libmodbus_client PORT UNIT write ADDRESS VALUE... function 16
//
// on 127.0.0.1. A failure says what libmodbus says, and exits 1.
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool Number(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && out >= lo && out <= hi;
}

int Usage(const char* self) {
    std::fprintf(stderr, "usage: %s PORT UNIT read ADDRESS COUNT | write ADDRESS VALUE...\n", self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, unit = 0, address = 0;
    if (argc < 6 || !Number(argv[1], 1, 65535, port) || !Number(argv[2], 0, 255, unit) ||
        !Number(argv[4], 0, 65535, address))
        return Usage(argv[0]);
    const bool read = std::strcmp(argv[3], "read") == 0;
    if (!read && std::strcmp(argv[3], "write") != 0) return Usage(argv[0]);
    std::vector<std::uint16_t> regs;
    if (read) {
        long count = 0;
        if (argc != 6 || !Number(argv[5], 1, MODBUS_MAX_READ_REGISTERS, count)) return Usage(argv[0]);
        regs.resize(static_cast<std::size_t>(count));
    } else {
        if (argc - 5 > MODBUS_MAX_WRITE_REGISTERS) return Usage(argv[0]);
        for (int i = 5; i < argc; ++i) {
            long v = 0;
            if (!Number(argv[i], 0, 65535, v)) return Usage(argv[0]);
            regs.push_back(static_cast<std::uint16_t>(v));
        }
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
    if (!ctx) {
        std::fprintf(stderr, "libmodbus client: %s\n", modbus_strerror(errno));
        return 1;
    }
    // Bounded: a gateway that never answers fails the call in 5 s.
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_set_slave(ctx, static_cast<int>(unit)) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus client: cannot connect to 127.0.0.1:%ld: %s\n", port, modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    const int n = static_cast<int>(regs.size());
    const int rc = read ? modbus_read_registers(ctx, static_cast<int>(address), n, regs.data())
                        : modbus_write_registers(ctx, static_cast<int>(address), n, regs.data());
    if (rc != n) {
        std::fprintf(stderr, "libmodbus client: %s of %d registers at %ld, unit %ld: %s\n", argv[3], n, address, unit,
                     rc < 0 ? modbus_strerror(errno) : "short answer");
        modbus_close(ctx);
        modbus_free(ctx);
        return 1;
    }
    if (read)
        for (std::uint16_t v : regs) std::printf("%u\n", static_cast<unsigned>(v));
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
