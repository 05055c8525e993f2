#pragma once

namespace kit {

// The layers up to net back to their start-up form.
void resetNetState();

} // namespace kit
