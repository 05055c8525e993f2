#pragma once

// The loader's version text, "major.minor.build".
extern const char loader_version[];
