#include "admission.h"

#include <algorithm>

namespace plcgw {

bool Admit(const std::vector<Cidr>& allow, const asio::ip::address& peer, unsigned served, unsigned limit,
           std::string& why) {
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
