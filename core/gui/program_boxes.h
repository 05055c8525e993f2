#pragma once

// Lets core/ and core/log/ show their boxes through the central GUI object
// (core/program_boxes_iface.h). Called once at start, before anything below
// the GUI room shows a box.
void install_program_boxes();
