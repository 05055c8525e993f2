// Site catalogue: turns the detected network name (netz_name) into the
// archive list, tenants, configuration keys and rights of that site.
#pragma once

// Applies the catalogue entry matching netz_name (exact, case-sensitive,
// first match wins). Unknown names either fall back to default flags (when
// a configuration server is set) or end the process with a fatal message.
void applySiteCatalogue();
