#include "hostnet.h"

const std::string sysctlFile = "/etc/sysctl.d/99-amneziawg.conf";
const std::vector<std::string> publicIPEndpoints = {
    "https://ifconfig.me/ip",
    "https://api.ipify.org/",
    "https://ipv4.icanhazip.com/",
};
