// Address ranges, as --allow and a listener's allow list give them: the
// parser and the test of an address against a range. Below the gateway that
// admits by them and the configuration that checks them, so that reading a
// configuration file needs no server.
#ifndef PLCRTU_HOST_ADDRESS_RANGE_H
#define PLCRTU_HOST_ADDRESS_RANGE_H

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace plchost {

// An address range of --allow: "127.0.0.0/8", "::1", "10.1.2.3".
struct Cidr {
    asio::ip::address net;
    unsigned bits = 0;
    // An IPv4 address mapped into IPv6 (::ffff:10.1.2.3) is tested as the
    // IPv4 address it carries.
    bool Contains(const asio::ip::address& a) const;
};

// A comma list of ranges; out is left as it was on error, which names the
// bad range.
bool ParseAllow(const std::string& text, std::vector<Cidr>& out, std::string& error);

}  // namespace plchost

#endif
