#include "loader/loader_main.h"

int main(int argc, char **argv) { return loader_main(argc, argv); }
