#include "host/line/modbus_tcp.h"

#include <algorithm>
#include <array>
#include <vector>

#include "host/modbus.h"

namespace plchost {

namespace {

using namespace modbus;

class MbapTransport : public Transport {
public:
    explicit MbapTransport(std::unique_ptr<Transport> stream) : stream_(std::move(stream)) {}
    std::string Name() const override { return stream_->Name(); }
    // The stream's bytes are never dropped unread: a cut through an MBAP
    // frame would lose the framing for good. A reply still to come for the
    // request before is late from here on, and dropped by its transaction id
    // when it comes.
    void Flush() override {
        awaiting_ = false;
        out_.clear();
    }
    unsigned GapMicros() const override { return 0; }
    bool MatchesReplies() const override { return true; }
    void SetStop(const StopSignal* stop) override {
        Transport::SetStop(stop);
        stream_->SetStop(stop);
    }

    Error Send(const std::uint8_t* data, std::size_t n) override {
        // An RTU frame: station, PDU, CRC. A write longer than the
        // standard's PDU goes out as the driver built it, since the length
        // field can carry it: a server refuses it (exception 03), a gateway
        // to controllers that take 640 registers in one write carries it.
        if (n < 4 || n - 3 >= 0xFFFF) return Broken(data, n, "cannot send a " + std::to_string(n) + "-byte frame as Modbus TCP");
        const std::size_t pdu = n - 3;
        ++tid_;
        recent_[next_++ % recent_.size()] = tid_;
        sent_ = std::min(sent_ + 1, recent_.size());
        unit_ = data[0];
        out_.clear();
        std::vector<std::uint8_t> adu;
        adu.reserve(MBAP_HEADER + pdu);
        PutBe16(adu, tid_);
        PutBe16(adu, MBAP_PROTOCOL);
        PutBe16(adu, static_cast<std::uint16_t>(pdu + 1));
        adu.push_back(unit_);
        adu.insert(adu.end(), data + 1, data + 1 + pdu);
        awaiting_ = true;
        Error e = stream_->Send(adu.data(), adu.size());
        e.station = unit_;
        return e;
    }

    Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        got = 0;
        const std::uint64_t deadline = NowMicros() + 1000ull * timeoutms;
        for (bool waited = false;; waited = true) {
            // Late answers dropped on the way do not stretch the wait.
            for (bool took = true; took;) {
                if (!out_.empty()) {
                    got = HandOut(buf, max);
                    return Error{};
                }
                Error e = Frame(took);
                if (!e.ok()) return e;
            }
            const std::uint64_t now = NowMicros();
            if (waited && now >= deadline) return Error{};
            const unsigned left = now >= deadline ? 0 : static_cast<unsigned>((deadline - now + 999) / 1000);
            std::uint8_t chunk[1024];
            std::size_t n = 0;
            Error e = stream_->Recv(chunk, sizeof chunk, left, n);
            if (!e.ok() || n == 0) return e;
            in_.insert(in_.end(), chunk, chunk + n);
        }
    }

private:
    static constexpr std::size_t MBAP_HEADER = 7;  // transaction, protocol, length, unit
    static constexpr std::uint16_t MBAP_PROTOCOL = 0;
    static constexpr std::size_t MAX_PDU = 253;  // the standard's largest PDU
    // The length field counts the unit id and the PDU: 2 (unit, function) to 254.
    static constexpr unsigned MIN_LENGTH = 2, MAX_LENGTH = 1 + MAX_PDU;

    static void PutBe16(std::vector<std::uint8_t>& v, std::uint16_t w) {
        v.push_back(static_cast<std::uint8_t>(w >> 8));
        v.push_back(static_cast<std::uint8_t>(w));
    }
    std::uint16_t Be16(std::size_t at) const { return static_cast<std::uint16_t>(in_[at] << 8 | in_[at + 1]); }

    std::size_t HandOut(std::uint8_t* buf, std::size_t max) {
        const std::size_t n = std::min(max, out_.size());
        std::copy(out_.begin(), out_.begin() + static_cast<long>(n), buf);
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
        return n;
    }

    bool Recent(std::uint16_t tid) const {
        for (std::size_t i = 0; i < sent_; ++i)
            if (recent_[i] == tid) return true;
        return false;
    }

    // Takes one whole frame off the input: took tells whether one was taken
    // (the reply, now in out_, or a late one dropped) or no whole frame is
    // there yet. A frame that cannot be from this connection's server is an
    // error of kind io: the stream's framing can no longer be trusted.
    Error Frame(bool& took) {
        took = false;
        if (in_.size() < MBAP_HEADER) return Error{};
        const std::uint16_t tid = Be16(0), protocol = Be16(2), length = Be16(4);
        const std::uint8_t unit = in_[6];
        const std::string head = "Modbus TCP reply from " + Name() + " ";
        if (protocol != MBAP_PROTOCOL) {
            return LineFailed(head + "with protocol id " + std::to_string(protocol) + ", not 0 (Modbus): is it a Modbus TCP server?");
        }
        if (length < MIN_LENGTH || length > MAX_LENGTH) {
            return LineFailed(head + "with length field " + std::to_string(length) + ", outside " + std::to_string(MIN_LENGTH) +
                    " to " + std::to_string(MAX_LENGTH));
        }
        if (in_.size() < 6u + length) return Error{};
        std::vector<std::uint8_t> frame(in_.begin() + 6, in_.begin() + 6 + length);  // unit, PDU
        in_.erase(in_.begin(), in_.begin() + 6 + length);
        if (!awaiting_ || tid != tid_) {
            // An answer to a request given up on, or a second answer to one
            // taken: dropped, as the line drops a late RTU answer.
            took = Recent(tid);
            if (took) return Error{};
            return LineFailed(head + "with transaction id " + Hex4(tid) + ", which no request had (the last sent was " +
                    Hex4(tid_) + ")");
        }
        if (unit != unit_) {
            return LineFailed(head + "from unit " + std::to_string(unit) + " to the request for unit " + std::to_string(unit_) +
                    " (transaction " + Hex4(tid) + ")");
        }
        awaiting_ = false;
        AppendCrc(frame);
        out_ = std::move(frame);
        took = true;
        return Error{};
    }

    std::unique_ptr<Transport> stream_;
    std::uint16_t tid_ = 0;
    std::uint8_t unit_ = 0;
    bool awaiting_ = false;  // the last request's reply has not come yet
    // Transaction ids sent lately: an answer carrying one is late, not foreign.
    std::array<std::uint16_t, 32> recent_{};
    std::size_t next_ = 0, sent_ = 0;
    std::vector<std::uint8_t> in_;   // bytes from the stream, less than one frame after Frame
    std::vector<std::uint8_t> out_;  // the reply as an RTU frame, handed out by Recv
};

}  // namespace

std::unique_ptr<Transport> WithMbap(std::unique_ptr<Transport> stream) {
    return std::make_unique<MbapTransport>(std::move(stream));
}

Error OpenModbusTcp(const std::string& hostport, std::unique_ptr<Transport>& out, unsigned connectms,
                    const StopSignal* stop) {
    std::unique_ptr<Transport> stream;
    if (Error e = OpenTcp(hostport, stream, connectms, stop); !e.ok()) return e;
    out = WithMbap(std::move(stream));
    out->SetStop(stop);
    return Error{};
}

}  // namespace plchost
