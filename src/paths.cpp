#include "paths.h"

const std::string awgConfDir = "/etc/amnezia/amneziawg";
