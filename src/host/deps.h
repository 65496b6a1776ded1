// The install-deps command: the distribution's package commands and the setup record.
#pragma once

#include <string>

// Runs the whole install-deps command, the operation lock held; dies at the first failing
// command.
void installDeps();
// The trimmed output of `uname -r`; dies with "uname -r failed: %v".
std::string unameRelease();
