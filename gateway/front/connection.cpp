// A Modbus client's connection, whatever its framing: requests read while
// fewer than the bound await their answers, each decoded once into a typed
// request and handed to its line, the answers written back in request order.
// Everything here runs on the io thread; the lines answer through a post.
#include <chrono>
#include <deque>

#include "context.h"
#include "framing.h"
#include "host/modbus.h"

namespace plcgw {

using asio::ip::tcp;
using namespace plchost::modbus;

std::string Peer(const tcp::socket& s) {
    std::error_code ec;
    const tcp::endpoint e = s.remote_endpoint(ec);
    if (ec) return "?";
    return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
           std::to_string(e.port());
}

namespace {

// The longest RTU frame the standard allows.
constexpr std::size_t RTU_BUFFER = MAX_RTU_FRAME;

class ClientConn : public Closable, public std::enable_shared_from_this<ClientConn> {
public:
    ClientConn(std::shared_ptr<ServerContext> ctx, std::shared_ptr<const Routes> routes,
               std::shared_ptr<const Guards> guards, tcp::socket sock)
        : ctx_(std::move(ctx)), routes_(std::move(routes)), mapping_(ctx_->options.mapping), sock_(std::move(sock)),
          timer_(ctx_->io), alive_(std::make_shared<std::atomic<bool>>(true)), peer_(Peer(sock_)) {
        if (guards) mapping_.readonly = guards->readonly;
        ++ctx_->clients;
        ctx_->monitor.Update([](Counters& c) { ++c.connections; });
    }
    ~ClientConn() override { --ctx_->clients; }

    const std::string& Who() const { return peer_; }

    void Start() {
        lastprogress_ = ctx_->clock.Now();
        Tick();
        ReadNext();
    }

    void Close() override {
        if (!alive_->load()) return;
        alive_->store(false);
        std::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        timer_.cancel();
    }

protected:
    // One request in flight: its answer is sent when it and every answer
    // before it are ready, so each connection gets its answers in order.
    struct Slot {
        std::uint16_t tx = 0;
        std::uint8_t unit = 0;
        bool ready = false;
        bool silent = false;  // an RTU broadcast: nothing goes back
        std::vector<std::uint8_t> adu;
    };

    virtual void ReadNext() = 0;
    virtual std::vector<std::uint8_t> Frame(const Slot& slot, const std::vector<std::uint8_t>& pdu) const = 0;

    bool Full() const { return slots_.size() >= ctx_->options.maxoutstanding; }

    // A whole request has arrived: decoded once, then either answered by the
    // gateway at once or handed to its line with a deadline.
    void Request(std::uint16_t tx, std::uint8_t unit, std::vector<std::uint8_t> pdu, bool silentbroadcast) {
        lastprogress_ = ctx_->clock.Now();
        ctx_->monitor.Update([](Counters& c) { ++c.requests; });
        const std::uint64_t seq = firstseq_ + slots_.size();
        Slot slot;
        slot.tx = tx;
        slot.unit = unit;
        slot.silent = silentbroadcast && unit == STATION_BROADCAST;
        slots_.push_back(std::move(slot));

        Job job;
        const std::uint8_t ex = Decode(unit, pdu.data(), pdu.size(), mapping_, job.action);
        Line* line = ex ? nullptr : RouteFor(*routes_, unit);
        if (ex || !line) {
            const std::uint8_t code = ex ? ex : static_cast<std::uint8_t>(EX_GATEWAY_PATH);
            if (ctx_->trace.On())
                ctx_->trace.Note("request from " + peer_ + " unit " + std::to_string(unit) + ": " + plchost::Hex(pdu) +
                                 ": " + ExceptionText(code) + " from the gateway" + (ex ? "" : " (no line serves this unit)"));
            Answer(seq, ExceptionPdu(pdu.empty() ? 0 : pdu[0], code), true);
            return;
        }
        job.pdu = std::move(pdu);
        job.client = peer_;
        job.received = lastprogress_;
        job.alive = alive_;
        std::weak_ptr<ClientConn> self = shared_from_this();
        asio::io_context& io = ctx_->io;
        job.done = [self, seq, &io](std::vector<std::uint8_t> answer) {
            asio::post(io, [self, seq, answer = std::move(answer)]() mutable {
                if (auto c = self.lock()) c->Answer(seq, std::move(answer), false);
            });
        };
        const std::uint8_t fc = job.pdu[0];
        if (!line->Submit(std::move(job))) {
            ctx_->monitor.Update([](Counters& c) { ++c.busy; });
            Answer(seq, ExceptionPdu(fc, EX_DEVICE_BUSY), true);
        }
    }

    void Answer(std::uint64_t seq, std::vector<std::uint8_t> pdu, bool bygateway) {
        if (seq < firstseq_ || seq - firstseq_ >= slots_.size()) return;
        if (bygateway)
            ctx_->monitor.Update([](Counters& c) {
                ++c.exceptions;
                ++c.gateway;
            });
        Slot& s = slots_[static_cast<std::size_t>(seq - firstseq_)];
        s.adu = Frame(s, pdu);
        s.ready = true;
        Pump();
    }

    void Pump() {
        while (!writing_ && !slots_.empty() && slots_.front().ready && slots_.front().silent) Pop();
        if (writing_ || slots_.empty() || !slots_.front().ready || !alive_->load()) return;
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(sock_, asio::buffer(slots_.front().adu), [this, self](std::error_code ec, std::size_t) {
            writing_ = false;
            if (ec) {
                Close();
                return;
            }
            lastprogress_ = ctx_->clock.Now();
            Pop();
            Pump();
        });
    }

    void Pop() {
        slots_.pop_front();
        ++firstseq_;
        if (paused_ && !Full() && alive_->load()) {
            paused_ = false;
            ReadNext();
        }
    }

    // Reading stops while the connection has its fill of requests in flight.
    void Continue() {
        if (!alive_->load()) return;
        if (Full()) paused_ = true;
        else ReadNext();
    }

    void Tick() {
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(TICK_MS));
        timer_.async_wait([this, self](std::error_code ec) {
            if (ec || !alive_->load()) return;
            // Idle: no whole request and no answer written for the idle time,
            // with nothing waiting for the line (a slow line is not the
            // client's fault, a client that does not read its answers is).
            const bool waitingforline = !slots_.empty() && !slots_.front().ready;
            if (!waitingforline && ctx_->clock.Now() - lastprogress_ > 1000ull * ctx_->options.idlems) {
                ctx_->monitor.Update([](Counters& c) { ++c.idleclosed; });
                if (ctx_->trace.On()) ctx_->trace.Note("connection from " + peer_ + " closed: idle");
                Close();
                return;
            }
            Tick();
        });
    }

    std::shared_ptr<ServerContext> ctx_;
    std::shared_ptr<const Routes> routes_;
    MappingOptions mapping_;  // the server's, with the listener's read-only
    tcp::socket sock_;
    asio::steady_timer timer_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::string peer_;
    std::deque<Slot> slots_;
    std::uint64_t firstseq_ = 0;
    bool writing_ = false, paused_ = false;
    std::uint64_t lastprogress_ = 0;
};

class ModbusConn : public ClientConn {
public:
    using ClientConn::ClientConn;

private:
    void ReadNext() override {
        auto self = shared_from_this();
        asio::async_read(sock_, asio::buffer(header_), [this, self](std::error_code ec, std::size_t) {
            if (ec) return Close();
            if (!ParseMbap(header_.data(), mbap_)) {
                ctx_->monitor.Update([](Counters& c) { ++c.badheader; });
                ctx_->monitor.Error("connection from " + peer_ + " closed: bad MBAP header " +
                                    plchost::Hex(header_.data(), header_.size()));
                return Close();
            }
            pdu_.resize(mbap_.pdulen);
            asio::async_read(sock_, asio::buffer(pdu_), [this, self](std::error_code ec2, std::size_t) {
                if (ec2) return Close();
                Request(mbap_.tx, mbap_.unit, pdu_, false);
                Continue();
            });
        });
    }

    std::vector<std::uint8_t> Frame(const Slot& slot, const std::vector<std::uint8_t>& pdu) const override {
        return MbapAdu(slot.tx, slot.unit, pdu);
    }

    std::array<std::uint8_t, MBAP_LEN> header_{};
    MbapHeader mbap_;
    std::vector<std::uint8_t> pdu_;
};

// RTU frames over TCP, as a serial device server carries them. A frame with
// a bad CRC is ignored as a controller ignores it, and so is what follows it
// in the buffer.
class RtuConn : public ClientConn {
public:
    using ClientConn::ClientConn;

private:
    // Takes whole frames off the buffer while the bound allows.
    bool TakeFrames() {
        while (!Full() && alive_->load()) {
            std::uint8_t unit = 0;
            std::vector<std::uint8_t> pdu;
            plchost::Error dropped;
            const RtuTake r = TakeRtuFrame(in_, unit, pdu, dropped);
            if (r == RtuTake::needmore) return true;
            if (r == RtuTake::dropped) {
                ctx_->monitor.Update([](Counters& c) { ++c.crcerrors; });
                if (ctx_->trace.On()) ctx_->trace.Note("from " + peer_ + ": " + dropped.text);
                return true;
            }
            Request(0, unit, std::move(pdu), true);
        }
        return false;
    }

    void ReadNext() override {
        if (!TakeFrames()) {
            paused_ = true;
            return;
        }
        if (in_.size() >= RTU_BUFFER) in_.clear();  // no frame is this long: resynchronise
        auto self = shared_from_this();
        sock_.async_read_some(asio::buffer(chunk_.data(), RTU_BUFFER - in_.size()),
                              [this, self](std::error_code ec, std::size_t n) {
                                  if (ec) return Close();
                                  in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<long>(n));
                                  ReadNext();
                              });
    }

    std::vector<std::uint8_t> Frame(const Slot& slot, const std::vector<std::uint8_t>& pdu) const override {
        return RtuAdu(slot.unit, pdu);
    }

    std::vector<std::uint8_t> in_;
    std::array<std::uint8_t, RTU_BUFFER> chunk_{};
};

}  // namespace

std::shared_ptr<Closable> StartModbusConn(std::shared_ptr<ServerContext> ctx, std::shared_ptr<const Routes> routes,
                                          std::shared_ptr<const Guards> guards, tcp::socket sock) {
    auto c = std::make_shared<ModbusConn>(std::move(ctx), std::move(routes), std::move(guards), std::move(sock));
    c->Start();
    return c;
}

std::shared_ptr<Closable> StartRtuConn(std::shared_ptr<ServerContext> ctx, std::shared_ptr<const Routes> routes,
                                       std::shared_ptr<const Guards> guards, tcp::socket sock) {
    auto c = std::make_shared<RtuConn>(std::move(ctx), std::move(routes), std::move(guards), std::move(sock));
    c->Start();
    return c;
}

}  // namespace plcgw
