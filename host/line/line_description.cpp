#include "host/line/line_description.h"

namespace plchost {

std::string BaudList() {
    std::string list;
    for (unsigned b : BAUD_RATES) list += (list.empty() ? "" : " ") + std::to_string(b);
    return list;
}

bool CheckBaud(unsigned long long baud, std::string& why) {
    for (unsigned b : BAUD_RATES)
        if (b == baud) return true;
    why = "expected one of " + BaudList();
    return false;
}

bool CheckParity(const std::string& parity, std::string& why) {
    if (parity == "N" || parity == "E" || parity == "O") return true;
    why = "expected N, E or O";
    return false;
}

}  // namespace plchost
