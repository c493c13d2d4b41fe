// Serving the simulated controller to any Modbus master: on a pseudo-terminal
// (POSIX only) or on a TCP port carrying RTU frames.
#ifndef PLCRTU_HOST_SIMSERVE_H
#define PLCRTU_HOST_SIMSERVE_H

#include <cstdio>
#include <memory>
#include <string>

#include "sim.h"
#include "transport.h"

namespace plchost {

// Opens a pseudo-terminal pair and returns its controller end; path is the
// terminal a master opens.
std::unique_ptr<Transport> OpenPty(std::string& path, std::string& error);

class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    // Port 0 picks a free port; Port() tells which.
    bool Listen(const std::string& host, unsigned port, std::string& error);
    unsigned Port() const { return port_; }
    std::unique_ptr<Transport> Accept(std::string& error);

private:
    long long sock_;
    unsigned port_ = 0;
};

// Answers requests from the stream until it fails or closes. A frame is
// delimited by the length its header implies; bytes that make no frame are
// dropped when the line goes silent. trace (may be null) gets every frame.
void Serve(Transport& stream, plcsim::Controller& controller, std::FILE* trace);

}  // namespace plchost

#endif
