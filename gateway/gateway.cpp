#include "gateway.h"

#include <csignal>

#include "host/line/stop.h"
#include "host/line/transport.h"
#include "gateway/show/status.h"

namespace plcgw {

namespace {

bool ListenAt(Server& server, const std::string& addr,
              bool (Server::*listen)(const std::string&, unsigned, Routes, std::string&, std::shared_ptr<const Guards>),
              Routes routes, std::shared_ptr<const Guards> guards, std::string& error) {
    std::string host;
    unsigned port = 0;
    if (!plchost::SplitHostPort(addr, host, port, error)) return false;
    return (server.*listen)(host, port, std::move(routes), error, std::move(guards));
}

}  // namespace

Gateway::Gateway(plchost::Driver& driver, GatewayOptions options, plchost::Trace& trace)
    : options_(std::move(options)) {
    options_.server.clock = options_.clock;
    for (LineConfig& c : options_.lines) {
        c.options.clock = options_.clock;
        plchost::Driver* d = &driver;
        if (!lines_.empty()) {
            drivers_.push_back(std::make_unique<plchost::Driver>());
            const plchost::Error loaded = drivers_.back()->Load(driver.Path());
            if (!loaded.ok() && drivererror_.empty()) drivererror_ = "line " + c.name + ": " + loaded.text;
            d = drivers_.back().get();
        }
        lines_.push_back(std::make_unique<Line>(*d, c.open, c.name, c.options, trace, monitor_));
    }
    server_ = std::make_unique<Server>(io_, monitor_, options_.server, trace);
    server_->AddPage("/", [this] { return HttpReply{"200 OK", "text/html; charset=utf-8", StatusHtml(Status())}; });
    server_->AddPage("/index.html",
                     [this] { return HttpReply{"200 OK", "text/html; charset=utf-8", StatusHtml(Status())}; });
    server_->AddPage("/status.json", [this] { return HttpReply{"200 OK", "application/json", StatusJson(Status()) + "\n"}; });
}

namespace {
GatewayOptions OneLine(Opener open, std::string name, GatewayOptions o) {
    LineConfig c;
    c.name = std::move(name);
    c.open = std::move(open);
    c.options = o.line;
    o.lines = {c};
    return o;
}
}  // namespace

Gateway::Gateway(plchost::Driver& driver, Opener open, std::string linename, GatewayOptions options,
                 plchost::Trace& trace)
    : Gateway(driver, OneLine(std::move(open), std::move(linename), std::move(options)), trace) {}

Gateway::~Gateway() {
    // The lines first, so that nothing is posted any more; then the servers
    // close what is open. No io thread runs by now (Run has returned, or
    // never ran), and the io_context, declared first, goes last.
    for (auto& l : lines_) l->Stop();
    server_->Close();
}

bool Gateway::Start(std::string& error, std::string& lineerror) {
    if (!drivererror_.empty()) {
        error = drivererror_;
        return false;
    }
    Routes shared;
    for (std::size_t i = 0; i < options_.lines.size(); ++i) {
        const LineConfig& c = options_.lines[i];
        Line* line = lines_[i].get();
        std::vector<std::pair<unsigned, unsigned>> units = c.units;
        if (units.empty() && options_.lines.size() == 1) units = {{0, 255}};
        for (const auto& u : units) {
            if (u.first > u.second || u.second > 255) {
                error = "line " + c.name + ": bad unit range " + std::to_string(u.first) + "-" + std::to_string(u.second);
                return false;
            }
            for (const Route& r : shared)
                if (u.first <= r.last && r.first <= u.second) {
                    error = "line " + c.name + ": units " + std::to_string(u.first) + "-" + std::to_string(u.second) +
                            " are also line " + r.line->Name() + "'s";
                    return false;
                }
            shared.push_back({u.first, u.second, line});
        }
        const Routes own = {{0, 255, line}};
        if (!c.modbus.empty() && !ListenAt(*server_, c.modbus, &Server::ListenModbus, own, c.modbusguards, error))
            return false;
        if (!c.rtu.empty() && !ListenAt(*server_, c.rtu, &Server::ListenRtu, own, c.rtuguards, error)) return false;
    }
    if (!shared.empty()) {
        if (!options_.modbus.empty() &&
            !ListenAt(*server_, options_.modbus, &Server::ListenModbus, shared, options_.modbusguards, error))
            return false;
        if (!options_.rtu.empty() &&
            !ListenAt(*server_, options_.rtu, &Server::ListenRtu, shared, options_.rtuguards, error))
            return false;
    }
    if (!options_.http.empty()) {
        std::string host;
        unsigned port = 0;
        if (!plchost::SplitHostPort(options_.http, host, port, error)) return false;
        if (!server_->ListenHttp(host, port, error)) return false;
    }
    for (auto& l : lines_) {
        std::string why;
        if (!l->Start(why)) lineerror += (lineerror.empty() ? "" : "; ") + (lines_.size() > 1 ? l->Name() + ": " : "") + why;
    }
    return true;
}

void Gateway::Run(bool stoponsignal) {
    std::unique_ptr<asio::signal_set> signals;
    if (stoponsignal) {
        // A signal ends the process: the stop the transports watch ends an
        // exchange in progress (a silent station's timeout, the silence owed
        // after it) at once, so that the lines' threads join without waiting
        // out a request's deadline.
        plchost::PrepareStop();
        signals = std::make_unique<asio::signal_set>(io_, SIGINT, SIGTERM);
        signals->async_wait([this](std::error_code ec, int) {
            if (ec) return;
            plchost::RequestStop();
            Stop();
        });
    }
    io_.run();
}

void Gateway::Stop() {
    asio::post(io_, [this] {
        server_->Close();
        io_.stop();
    });
}

Snapshot Gateway::Status() const {
    Snapshot s;
    monitor_.Fill(s);
    server_->Fill(s);
    const unsigned long long requests = s.counters.requests;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        LineSnapshot ls;
        lines_[i]->Fill(ls);
        ls.configured = options_.lines[i].stations;
        s.counters.Add(ls.counters);
        s.lines.push_back(std::move(ls));
    }
    s.counters.requests = requests;  // the lines' requests are among the servers'
    if (tracedrops_) s.tracedropped = tracedrops_();
    if (addtostatus_) addtostatus_(s);
    return s;
}

bool Gateway::Submit(const std::string& line, Job job) {
    for (const auto& l : lines_)
        if (l->Name() == line) return l->Submit(std::move(job));
    return false;
}

bool Gateway::Offline(const std::string& line, unsigned station) const {
    for (const auto& l : lines_) {
        if (l->Name() != line) continue;
        LineSnapshot s;
        l->Fill(s);
        for (const StationHealth& h : s.stations)
            if (h.station == station) return h.offline;
    }
    return false;
}

}  // namespace plcgw
