#include "webops.h"
