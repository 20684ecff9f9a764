#pragma once

// Kept for code that includes the old path; new code includes the adapter's own header.
#include "mesh/authority/adapter/peer_coordinator.h"
