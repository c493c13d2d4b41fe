// Admission: who may connect. The allow-list of address ranges (--allow)
// guards the Modbus listeners; the connection limits bound how many are
// served at once.
#ifndef PLCRTU_GATEWAY_ADMISSION_H
#define PLCRTU_GATEWAY_ADMISSION_H

#include <string>
#include <vector>

#include "asio_config.h"

namespace plcgw {

// An address range of --allow: "127.0.0.0/8", "::1", "10.1.2.3".
struct Cidr {
    asio::ip::address net;
    unsigned bits = 0;
    bool Contains(const asio::ip::address& a) const;
};
bool ParseAllow(const std::string& text, std::vector<Cidr>& out, std::string& error);

// Whether a peer may be served: in the list (an empty list allows all), and
// the connections served fewer than the limit. why says which failed.
bool Admit(const std::vector<Cidr>& allow, const asio::ip::address& peer, unsigned served, unsigned limit,
           std::string& why);

}  // namespace plcgw

#endif
