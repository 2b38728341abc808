// Must not compile: the geometry layer cannot see the boosting layer.
#include "pelm/pelm.h"
#include "ostrel/config.h"
