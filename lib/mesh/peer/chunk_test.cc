#include "mesh/peer/transfer.h"
#include <gtest/gtest.h>
