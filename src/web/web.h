// The web server: options, the embedded page, the sampler, and the admission of requests
// (admission.h) in front of the JSON API.
#pragma once

#include <string>
#include <vector>

#include "web/router.h"

// Parses the options after "web" and serves until the process is stopped.
void runWeb(const std::vector<std::string>& args);
// Stamps data-theme="mode" after the first `<html lang="en"`.
std::string injectUIMode(const std::string& page, const std::string& mode);

// Every 20 s (the first time 20 s after start) folds the live counters into the stored
// totals; ticks that fall due during a sample are dropped, failures are swallowed.
void statsSampler();

// The page at "/" and "/index.html" for every method, the theme folder's other files, and
// 404 for anything else.
Handler rootHandler(const std::string& folder, const std::string& page);
