// Network configuration: applies a tunnel's network plan to the OS (routes,
// DNS, name-resolution policy, kill switch), journals every change so that it
// can be undone, and rolls back what a crashed run left behind.
#pragma once

#include "base/error.hpp"

namespace tarnlink::netconfig {

// Rolls back a journal left by a run that did not end cleanly. Answers
// whether there was one.
Result<bool> restore_leftovers();

}  // namespace tarnlink::netconfig
