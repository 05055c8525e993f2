/*
 * Defines the one loader_version text that other code links against.
 */
#include "core/version.h"

const char loader_version[] = "5.2.124422";
