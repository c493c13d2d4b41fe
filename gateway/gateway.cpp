#include "gateway.h"

#include <csignal>

#include "host/line/transport.h"

namespace plcgw {

Gateway::Gateway(plchost::Driver& driver, Opener open, std::string linename, GatewayOptions options,
                 plchost::Trace& trace)
    : options_(std::move(options)), io_(std::make_unique<asio::io_context>(1)) {
    line_ = std::make_unique<Line>(driver, std::move(open), std::move(linename), options_.line, trace, monitor_);
    server_ = std::make_unique<Server>(*io_, *line_, monitor_, options_.server, trace);
}

Gateway::~Gateway() {
    Stop();
    // The line first, so that no answer is posted any more; then the
    // io_context with whatever handlers it still holds, while the server they
    // point to is still there.
    line_->Stop();
    io_.reset();
    server_.reset();
}

bool Gateway::Start(std::string& error, std::string& lineerror) {
    struct Want {
        const std::string& addr;
        bool (Server::*listen)(const std::string&, unsigned, std::string&);
    };
    const Want wants[] = {{options_.modbus, &Server::ListenModbus},
                          {options_.rtu, &Server::ListenRtu},
                          {options_.http, &Server::ListenHttp}};
    for (const Want& w : wants) {
        if (w.addr.empty()) continue;
        std::string host;
        unsigned port = 0;
        if (!plchost::SplitHostPort(w.addr, host, port, error)) return false;
        if (!(server_.get()->*w.listen)(host, port, error)) return false;
    }
    line_->Start(lineerror);
    return true;
}

void Gateway::Run(bool stoponsignal) {
    std::unique_ptr<asio::signal_set> signals;
    if (stoponsignal) {
        signals = std::make_unique<asio::signal_set>(*io_, SIGINT, SIGTERM);
        signals->async_wait([this](std::error_code ec, int) {
            if (!ec) Stop();
        });
    }
    io_->run();
}

void Gateway::Stop() {
    if (!io_) return;
    asio::post(*io_, [this] {
        server_->Close();
        io_->stop();
    });
}

}  // namespace plcgw
