#include "netconfig/netconfig.hpp"

namespace tarnlink::netconfig {

Result<bool> restore_leftovers() { return false; }

}  // namespace tarnlink::netconfig
