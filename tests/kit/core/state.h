#pragma once

namespace kit {

// The platform and core layers' process state back to its start-up form;
// the core stand-ins emptied.
void resetCoreState();

} // namespace kit
