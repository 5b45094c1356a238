// The machine front moved to simulator/machine/; this name stays for its includers.
#pragma once

#include "simulator/machine/Machine.h"
