#pragma once

namespace kit {

// The platform layer's process state back to its start-up form.
void resetPlatformState();

} // namespace kit
