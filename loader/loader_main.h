#pragma once

// The loader's whole flow, from options to the detached launch of the viewer.
int loader_main(int argc, char **argv);
