// The web server: options, Basic authentication, embedded page, the sampler and the JSON API.
#pragma once

#include <string>
#include <vector>

// Parses the options after "web" and serves until the process is stopped.
void runWeb(const std::vector<std::string>& args);
// Stamps data-theme="mode" after the first `<html lang="en"`.
std::string injectUIMode(const std::string& page, const std::string& mode);
