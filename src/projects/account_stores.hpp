#pragma once
// Opening the record store of tool users and security profiles at the web service's first
// successful start.
#include "util/runtime.hpp"

namespace cvm {

// In order: the store's folder, the user record type (id 1), the users' box, the profile record
// type (id 0), the profiles' box. Throws when a step fails; calling it again after a failure repeats
// what is not yet done (type registration is idempotent, an opened box is kept).
Task<void> openProjectRecordStores();
// Drops both boxes and closes the store (tests; a new run).
void closeProjectRecordStores();

}  // namespace cvm
