#include "awg.h"
