// Must not compile: the boosting layer cannot see the model-format layer.
#include "ostrel/config.h"
#include "persist/persistence.h"
