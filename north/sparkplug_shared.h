// What the edge node's files (sparkplug*.cpp) share beside the class: the
// node's line on stderr.
#ifndef PLCRTU_NORTH_SPARKPLUG_SHARED_H
#define PLCRTU_NORTH_SPARKPLUG_SHARED_H

#include <cstdint>
#include <string>

namespace plcnorth {
namespace sparkplug {

// One line of the node's own to the operator ("plcrtu: sparkplug: ...").
void Say(const std::string& text);

}  // namespace sparkplug
}  // namespace plcnorth

#endif
