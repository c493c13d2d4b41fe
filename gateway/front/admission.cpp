/*
 * Decides whether a peer may connect by matching its address bit by bit against parsed ranges,
 * then comparing a connection count with a limit. ParseAllow builds the ranges that Admit tests
 * through Contains. No state is kept here: the caller holds the list and the count.
 */
#include "admission.h"

#include <algorithm>
#include <cstdint>

#include "host/data/numbers.h"

namespace plcgw {

bool Cidr::Contains(const asio::ip::address& a0) const {
    asio::ip::address a = a0;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4() != net.is_v4()) return false;
    std::vector<std::uint8_t> x, y;
    if (a.is_v4()) {
        const auto ab = a.to_v4().to_bytes(), nb = net.to_v4().to_bytes();
        x.assign(ab.begin(), ab.end());
        y.assign(nb.begin(), nb.end());
    } else {
        const auto ab = a.to_v6().to_bytes(), nb = net.to_v6().to_bytes();
        x.assign(ab.begin(), ab.end());
        y.assign(nb.begin(), nb.end());
    }
    // Compares the leading bits only, highest first: i = 9 is byte 1, bit 6. With bits 0, every
    // address of the family matches.
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned byte = i / 8, bit = 7 - i % 8;
        if ((x[byte] >> bit & 1) != (y[byte] >> bit & 1)) return false;
    }
    return true;
}

bool ParseAllow(const std::string& text, std::vector<Cidr>& out, std::string& error) {
    std::vector<Cidr> list;
    std::size_t from = 0;
    while (from <= text.size()) {
        // Without a further comma the item runs to the end, and from becomes size + 1, which ends
        // the loop.
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        if (item.empty()) continue;
        const std::size_t slash = item.find('/');
        std::error_code ec;
        Cidr c;
        c.net = asio::ip::make_address(item.substr(0, slash), ec);
        // A bare address keeps the full width, so it matches one host.
        const unsigned most = !ec && c.net.is_v4() ? 32 : 128;
        c.bits = most;
        bool ok = !ec;
        if (ok && slash != std::string::npos) {
            const std::string b = item.substr(slash + 1);
            unsigned long long bits = 0;
            ok = plchost::ParseDecimal(b, most, bits);
            c.bits = static_cast<unsigned>(bits);
        }
        if (!ok) {
            error = "bad address range '" + item + "' in --allow: expected e.g. 127.0.0.1, 10.0.0.0/8 or ::1/128";
            return false;
        }
        list.push_back(c);
    }
    if (list.empty()) {
        error = "--allow names no address range";
        return false;
    }
    // Assigned only on success; a bad item leaves out untouched.
    out = list;
    return true;
}

bool Admit(const std::vector<Cidr>& allow, const asio::ip::address& peer, unsigned served, unsigned limit,
           std::string& why) {
    // Tested before the limit, so an unlisted peer gets this reason even when the gateway is full.
    if (!allow.empty() && std::none_of(allow.begin(), allow.end(), [&](const Cidr& c) { return c.Contains(peer); })) {
        why = "not in --allow";
        return false;
    }
    if (served >= limit) {
        why = "too many connections";
        return false;
    }
    return true;
}

}  // namespace plcgw
