// What the viewer role may do: look, never change anything and never take a secret away.
#pragma once

#include <string>

// True when a viewer may send method to path: the page, the dashboard's reads (status,
// clients without their keys, history, metrics), its own session and signing out. Every
// other route, and any route added later, is the admin's.
bool viewerMay(const std::string& method, const std::string& path);
