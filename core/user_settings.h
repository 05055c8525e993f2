#pragma once

// The per-user keys of the configuration record, read from the settings
// files (above both: the record knows no settings file).

// Reads the per-user keys from the settings files.
void loadUserSettings();
