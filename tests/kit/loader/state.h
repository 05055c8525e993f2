#pragma once

namespace kit {

// Every layer back to its start-up form.
void resetLoaderState();

} // namespace kit
