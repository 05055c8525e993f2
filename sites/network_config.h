// Turns the effective network name into the complete network configuration:
// the site catalogue first, then what every site needs (server override,
// current archive, default server keys, the external-CD pseudo-archive,
// default DICOM receivers, the network title).
#pragma once

namespace sites {
struct Catalogue;
}

// With the compiled-in catalogue.
void buildNetworkConfig();
// With the given catalogue (the compiled-in rows, possibly with rows
// appended by parseSiteTable).
void buildNetworkConfig(const sites::Catalogue &catalogue);
