#pragma once

// Connects the central object, logging and the login dialog to the archive
// list and the clients, and core's boxes to the central object. Called once
// at start, before anything logs remotely, shows a box or asks for a login.
void install_core_wiring();
