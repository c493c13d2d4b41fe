// The driver as the host tool uses it: loaded at run time, bound through the
// host's callback, fed one request at a time. The tool owns the record and
// the buffers, as any host does.
//
// Where DllFun leads: each call runs the host's callback (BindSlots), which
// points the driver's slot cells at this Driver's send buffer, record,
// receive buffer and block buffer, and then the operation in the record
// (build a plan, or check the reply to one frame) on those buffers. The
// cells are process-wide, one set for every Driver in the process that
// loaded the same library, so calls into the driver must not overlap: the
// Driver serialises them with one process-wide lock, held from the binding
// to the return of DllFun. Between calls the driver keeps nothing; a plan
// lives in this Driver's record, so two Drivers may build and check in turn
// on different threads (which thread owns a Driver: below).
#ifndef PLCRTU_HOST_DRIVER_H
#define PLCRTU_HOST_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/session/dllfun.h"
#include "plcrtu/plcrtu.h"

namespace plchost {

// One frame of a plan, as the driver left it in the record.
struct PlanFrame {
    unsigned sendlen = 0, sendoff = 0, recvlen = 0, dataoff = 0, datalen = 0;
    std::int32_t frameaddr = 0;  // read frames only
    unsigned framewords = 0;     // block-read frames only
    std::vector<std::uint8_t> bytes;  // the frame as built, CRC included
};

enum class Operation { read, write, setbit, blockread, blockwrite };
const char* OperationName(Operation op);

struct Plan {
    Operation op = Operation::read;
    std::uint8_t station = 0;
    std::vector<PlanFrame> frames;
};

// One driver per thread that builds and checks: Check works on the last
// build of the same Driver. Calls into the library are serialised across
// Driver objects, whose records and buffers are their own.
class Driver {
public:
    Driver();
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The library beside the running program: libplcrtu.so or plcrtu.dll.
    static std::string DefaultPath();
    // Loads the library at path: a library that cannot be loaded, or has no
    // DllFun, is of kind io, its text naming the path.
    Error Load(const std::string& path);
    const std::string& Path() const { return path_; }

    // Builds. The record is filled as a host fills it and the plan is read
    // back into plan; the frames themselves come only from the driver. The
    // driver plans nothing for a request it cannot serve (an area the
    // operation does not reach, a bit value it does not know): that is an
    // error of kind refused naming the request, and plan holds no frame.
    Error Read(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count, Plan& plan);
    Error Write(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words,
                Plan& plan);
    Error SetBit(char area, std::uint8_t station, std::int32_t addr, bool on, Plan& plan);
    Error BlockRead(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count, Plan& plan);
    Error BlockWrite(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words,
                     Plan& plan);

    // Hands the reply to frame k (from 1) of the last build to the driver's
    // check. True when the driver accepted it; data then holds the frame's
    // data bytes as the driver moved them to the front of the receive buffer.
    bool Check(unsigned k, const std::uint8_t* reply, std::size_t n, std::vector<std::uint8_t>& data);

private:
    void Request(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count, std::uint8_t opcode);
    Error Build(Operation op, char area, std::uint8_t station, std::int32_t addr, Plan& plan);
    void Call();
    friend void PLCRTU_CDECL BindSlots(unsigned char**, PlcRequest**, unsigned char**, unsigned char**, void**,
                                       void**, PlcRequest**);

    void* lib_ = nullptr;
    DllFunPtr dllfun_ = nullptr;
    std::string path_;
    PlcRequest rec_{};
    std::vector<std::uint8_t> send_, recv_, block_;
};

}  // namespace plchost

#endif
