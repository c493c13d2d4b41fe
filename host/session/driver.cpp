#include "host/session/driver.h"

#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "host/session/dllfun.h"

namespace plchost {

namespace {

// The driver's cells are process-wide, so its calls must not overlap: one
// lock for every Driver of the process, and under it one pointer that tells
// the callback whose buffers to bind.
std::mutex calls;
Driver* binding = nullptr;

// A reply may be longer than any plan expects; the receive buffer holds the
// longest that a 16-bit recvlen can name.
constexpr std::size_t RECVBUF_SIZE = 65536 + 16;

// Low byte first: 0x1234 is stored as 34 12.
void PutLe16(std::uint8_t* p, std::uint16_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
}

}  // namespace

// Runs inside DllFun while Call holds the lock, so binding is set. The vectors keep the size the
// constructor gave them; resizing one could move its storage and leave the library's cells
// pointing at freed memory.
void PLCRTU_CDECL BindSlots(unsigned char** sendcell, PlcRequest** requestcell, unsigned char** recvcell,
                            unsigned char** blockcell, void**, void**, PlcRequest**) {
    Driver& d = *binding;
    *sendcell = d.send_.data();
    *requestcell = &d.rec_;
    *recvcell = d.recv_.data();
    *blockcell = d.block_.data();
}

const char* OperationName(Operation op) {
    switch (op) {
    case Operation::read: return "read";
    case Operation::write: return "write";
    case Operation::setbit: return "set";
    case Operation::blockread: return "block-read";
    case Operation::blockwrite: return "block-write";
    }
    return "?";
}

Driver::Driver() : send_(SENDBUF_MINSIZE, 0), recv_(RECVBUF_SIZE, 0), block_(BLOCKBUF_SIZE(MAXBLOCKWORDS), 0) {}

Driver::~Driver() {
    {
        std::lock_guard<std::mutex> lock(calls);
        // Call leaves binding set on return, so a destroyed Driver must not stay behind in it.
        if (binding == this) binding = nullptr;
    }
    UnloadLibrary(lib_);
}

std::string Driver::DefaultPath() {
    const std::string dir = ProgramDir();
#if defined(_WIN32)
    return dir + "\\plcrtu.dll";
#else
    // In the build folder the library lies beside the tool; once installed
    // (or unpacked from the archive) it lies in the library folder.
    const std::string beside = dir + "/libplcrtu.so";
    const std::string installed = dir + "/" PLCRTU_LIBDIR_FROM_BINDIR "/libplcrtu.so.1";
    // The installed path is taken only if it exists and the one beside does not. With neither
    // present, the load error names the one beside the program.
    if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
    return beside;
#endif
}

Error Driver::Load(const std::string& path) {
    path_ = path;
    UnloadLibrary(lib_);
    std::string error;
    dllfun_ = LoadDllFun(path, lib_, error);
    return dllfun_ ? Error{} : Fail(Kind::io, 0, error);
}

void Driver::Call() {
    std::lock_guard<std::mutex> lock(calls);
    binding = this;
    dllfun_(BindSlots);
}

void Driver::Request(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count, std::uint8_t opcode) {
    rec_.area = static_cast<std::uint8_t>(area);
    rec_.station = station;
    rec_.addr = addr;
    rec_.count = count;
    rec_.opcode = opcode;
    // A request the driver routes nowhere leaves the record as it was: the
    // last build's frames must not read as this one's.
    rec_.framenum = 0;
}

Error Driver::Build(Operation op, char area, std::uint8_t station, std::int32_t addr, Plan& p) {
    Call();
    p = Plan{};
    p.op = op;
    p.station = station;
    for (unsigned i = 0; i < rec_.framenum && i < MAXFRAMES; ++i) {
        PlanFrame f;
        f.sendlen = rec_.sendlen[i];
        f.sendoff = rec_.sendoff[i];
        f.recvlen = rec_.recvlen[i];
        f.dataoff = rec_.dataoff[i];
        f.datalen = rec_.datalen[i];
        if (i < MAXREADFRAMES) {
            f.frameaddr = rec_.frameaddr[i];
            f.framewords = rec_.framewords[i];
        }
        if (f.sendoff + f.sendlen <= send_.size())
            f.bytes.assign(send_.begin() + f.sendoff, send_.begin() + f.sendoff + f.sendlen);
        p.frames.push_back(std::move(f));
    }
    if (!p.frames.empty()) return Error{};
    return Fail(Kind::refused, station,
                std::string("the driver built no frame for a ") + OperationName(op) + " of " + area +
                    std::to_string(addr) + " at station " + std::to_string(station));
}

Error Driver::Read(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count, Plan& plan) {
    Request(area, station, addr, count, OP_READ);
    return Build(Operation::read, area, station, addr, plan);
}

Error Driver::Write(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words,
                    Plan& plan) {
    const std::size_t n = words.size() < MAXWORDS ? words.size() : MAXWORDS;
    Request(area, station, addr, static_cast<std::uint16_t>(n), OP_WRITE);
    for (std::size_t k = 0; k < n; ++k) PutLe16(rec_.writedata + 2 * k, words[k]);
    return Build(Operation::write, area, station, addr, plan);
}

Error Driver::SetBit(char area, std::uint8_t station, std::int32_t addr, bool on, Plan& plan) {
    Request(area, station, addr, 0, OP_WRITE);
    rec_.bitvalue = on ? 1.0 : 0.0;
    return Build(Operation::setbit, area, station, addr, plan);
}

Error Driver::BlockRead(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count, Plan& plan) {
    Request(area, station, addr, count, OP_BLOCKREAD);
    return Build(Operation::blockread, area, station, addr, plan);
}

Error Driver::BlockWrite(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words,
                         Plan& plan) {
    const std::size_t n = words.size() < MAXBLOCKWORDS ? words.size() : MAXBLOCKWORDS;
    Request(area, station, 0, 0, OP_BLOCKWRITE);
    std::uint8_t* b = block_.data();
    b[BLOCK_OFF_COUNT] = static_cast<std::uint8_t>(n >> 8);
    b[BLOCK_OFF_COUNT + 1] = static_cast<std::uint8_t>(n);
    b[BLOCK_OFF_STATION] = station;
    const auto a = static_cast<std::uint32_t>(addr);
    for (int i = 0; i < 4; ++i) b[BLOCK_OFF_ADDR + i] = static_cast<std::uint8_t>(a >> (24 - 8 * i));
    for (std::size_t k = 0; k < n; ++k) PutLe16(b + BLOCK_OFF_DATA + 2 * k, words[k]);
    return Build(Operation::blockwrite, area, station, addr, plan);
}

bool Driver::Check(unsigned k, const std::uint8_t* reply, std::size_t n, std::vector<std::uint8_t>& data) {
    if (n > recv_.size()) n = recv_.size();
    // Clearing first keeps the tail of an earlier, longer reply from completing a short one.
    std::memset(recv_.data(), 0, recv_.size());
    std::memcpy(recv_.data(), reply, n);
    rec_.curframe = static_cast<std::uint8_t>(k);
    // Only the frame number and opcode change; the lengths and offsets of the last build stay in
    // the record for the check.
    rec_.opcode = OP_CHECK;
    Call();
    data.clear();
    if (rec_.recvok != 1) return false;
    // k counts from 1 but the array from 0; a k out of range yields no data.
    const unsigned len = k >= 1 && k <= MAXFRAMES ? rec_.datalen[k - 1] : 0;
    data.assign(recv_.begin(), recv_.begin() + len);
    return true;
}

}  // namespace plchost
