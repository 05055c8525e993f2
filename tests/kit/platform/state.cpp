/*
 * Resetting this layer means resetting the credential store, nothing more.
 */
#include "tests/kit/platform/state.h"

#include "platform/credential_store.h"

namespace kit {

void resetPlatformState() { credstore::reset(); }

} // namespace kit
