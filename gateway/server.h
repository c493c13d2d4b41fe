// The servers, in the shape of Asio's own examples: one connection object per
// client, reads and writes as completion handlers, every buffer and queue
// bounded, a timer on every wait. Modbus TCP clients, RTU frames over TCP and
// the status page are served on one io_context thread; the requests go to the
// line.
#ifndef PLCRTU_GATEWAY_SERVER_H
#define PLCRTU_GATEWAY_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asio_config.h"
#include "line.h"
#include "mapping.h"
#include "stats.h"

namespace plcgw {

// An address range of --allow: "127.0.0.0/8", "::1", "10.1.2.3".
struct Cidr {
    asio::ip::address net;
    unsigned bits = 0;
    bool Contains(const asio::ip::address& a) const;
};
bool ParseAllow(const std::string& text, std::vector<Cidr>& out, std::string& error);

struct ServerOptions {
    unsigned maxclients = 64;      // connections served at once; more are closed on accept
    unsigned maxoutstanding = 16;  // requests per connection awaiting their answer; past it, reading stops
    unsigned idlems = 60000;       // a connection with nothing going on for this long is closed
    std::vector<Cidr> allow;       // empty: every address
    MappingOptions mapping;
};

class Server {
public:
    Server(asio::io_context& io, Line& line, Monitor& monitor, ServerOptions options, plchost::Trace& trace);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Each returns false with the reason when it cannot listen; port 0 picks a
    // free port, and the bound address is added to Listeners().
    bool ListenModbus(const std::string& host, unsigned port, std::string& error);
    bool ListenRtu(const std::string& host, unsigned port, std::string& error);
    bool ListenHttp(const std::string& host, unsigned port, std::string& error);
    // Stops accepting and closes every connection.
    void Close();

    const std::vector<std::string>& Listeners() const { return listeners_; }
    unsigned ModbusPort() const { return modbusport_; }
    unsigned RtuPort() const { return rtuport_; }
    unsigned HttpPort() const { return httpport_; }

    // The whole status, as the page shows it.
    Snapshot Status() const;

    // For the connections.
    struct Shared;

private:
    bool Listen(const std::string& host, unsigned port, int kind, unsigned& bound, std::string& error);
    std::shared_ptr<Shared> shared_;
    std::vector<std::string> listeners_;
    unsigned modbusport_ = 0, rtuport_ = 0, httpport_ = 0;
};

}  // namespace plcgw

#endif
