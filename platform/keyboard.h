#pragma once

namespace platform {
// True while Command/Control or Option/Alt is held (needs the application object).
bool startModifierHeld();
} // namespace platform
