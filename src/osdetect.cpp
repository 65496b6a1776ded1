#include "osdetect.h"
