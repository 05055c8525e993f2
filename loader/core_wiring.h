#pragma once

// Connects the central object, logging and the login dialog to the archive
// list and the clients. Called once at start, before anything logs remotely
// or asks for a login.
void install_core_wiring();
