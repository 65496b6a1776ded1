#include "deps.h"
