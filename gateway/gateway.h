// plcrtu serve: one process owns the line and serves it to every Modbus TCP
// client. The gateway puts the pieces together: the line with its queue, the
// servers on one io_context, the status page.
#ifndef PLCRTU_GATEWAY_GATEWAY_H
#define PLCRTU_GATEWAY_GATEWAY_H

#include <memory>
#include <string>

#include "host/session/driver.h"
#include "host/session/trace.h"
#include "line.h"
#include "server.h"
#include "stats.h"

namespace plcgw {

constexpr const char* DEFAULT_LISTEN = "127.0.0.1:5020";

struct GatewayOptions {
    std::string modbus = DEFAULT_LISTEN;  // HOST:PORT of the Modbus TCP server
    std::string rtu;                      // HOST:PORT of the RTU-over-TCP server, or none
    std::string http;                     // HOST:PORT of the status page, or none
    LineOptions line;
    ServerOptions server;
};

class Gateway {
public:
    Gateway(plchost::Driver& driver, Opener open, std::string linename, GatewayOptions options,
            plchost::Trace& trace);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens and starts the line. False with the reason when a listener
    // fails; a line that does not open is not fatal (its requests get 0A
    // while it is reopened), lineerror then says why.
    bool Start(std::string& error, std::string& lineerror);
    // Serves until Stop (from any thread) or, when asked, SIGINT or SIGTERM.
    void Run(bool stoponsignal = false);
    void Stop();

    unsigned ModbusPort() const { return server_->ModbusPort(); }
    unsigned RtuPort() const { return server_->RtuPort(); }
    unsigned HttpPort() const { return server_->HttpPort(); }
    const std::vector<std::string>& Listeners() const { return server_->Listeners(); }
    // Safe from any thread.
    Snapshot Status() const { return server_->Status(); }

private:
    GatewayOptions options_;
    Monitor monitor_;
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<Line> line_;
    std::unique_ptr<Server> server_;
};

}  // namespace plcgw

#endif
