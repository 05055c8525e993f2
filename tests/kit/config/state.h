#pragma once

namespace kit {

// The layers up to config back to their start-up form.
void resetConfigState();

} // namespace kit
