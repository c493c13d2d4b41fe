// Admission: who may connect. The allow-list of address ranges (--allow)
// guards the Modbus listeners; the connection limits bound how many are
// served at once.
#ifndef PLCRTU_GATEWAY_ADMISSION_H
#define PLCRTU_GATEWAY_ADMISSION_H

#include <string>
#include <vector>

#include "asio_config.h"
#include "host/net/address_range.h"

namespace plcgw {

using plchost::Cidr;
using plchost::ParseAllow;

// Whether a peer may be served: in the list (an empty list allows all), and
// the connections served fewer than the limit. why says which failed.
bool Admit(const std::vector<Cidr>& allow, const asio::ip::address& peer, unsigned served, unsigned limit,
           std::string& why);

}  // namespace plcgw

#endif
