#pragma once

// Kept for code outside the peer that includes the old path; new code includes the wire form.
#include "mesh/peer/wire/info.h"
