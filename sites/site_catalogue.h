// Site catalogue: turns the detected network name (netz_name) into the
// archive list, tenants, configuration keys and rights of that site.
#pragma once

#include <QString>

// Applies the catalogue entry matching netz_name (exact, case-sensitive,
// first match wins). Unknown names either fall back to default flags (when
// a configuration server is set) or end the process with a fatal message.
void applySiteCatalogue();
// Whether applySiteCatalogue has an entry for the name; for every other name
// (the empty one too) it ends the process unless a configuration server is set.
bool siteCatalogueKnows(const QString &name);

// The four site presets of the compiled-in table.
void applySitePresetA();
void applySitePresetB();
void applySitePresetC();
void applySitePresetD(); // includes preset A

namespace sites {
struct Catalogue;

// applySiteCatalogue over the given rows (the compiled-in table, possibly
// with further rows appended by parseSiteTable).
void applyCatalogue(const Catalogue &catalogue);
// Whether an entry of the catalogue matches the name.
bool knowsNetwork(const Catalogue &catalogue, const QString &name);
// Runs one named list ("preset B", "group standard"); false when unknown.
bool applyNamedList(const Catalogue &catalogue, const QString &name);
} // namespace sites
