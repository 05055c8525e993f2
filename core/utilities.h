#pragma once

// Every small helper of core in one include, for the tests that use many of
// them. Product code includes the header of the one it needs.

#include "core/cache_names.h"
#include "core/directory_tree.h"
#include "core/file_utils.h"
#include "core/geometry.h"
#include "core/local_user.h"
#include "core/nibble_stream.h"
#include "core/process_status.h"
#include "core/sleeping.h"
#include "core/texts.h"
#include "core/unique_name.h"
