#pragma once

// Kept for code outside the peer that includes the old path; new code includes the component.
#include "mesh/peer/http/response.h"
