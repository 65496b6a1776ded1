#include "web/roles.h"

#include "base/text.h"
#include "web/router.h"

namespace {

// The reads a viewer may make, as route patterns.
const char* const kViewerReads[] = {
    "/api/setup-status", "/api/status",  "/api/clients", "/api/clients/{id}/history",
    "/api/history",      "/api/session", "/metrics", "/api/clients/{id}/shares",
};

bool viewerMayPath(const std::string& method, const std::string& p) {
  std::string id;
  if (method == "POST" && (p == "/api/logout" || p == "/api/login")) return true;
  if (method != "GET" && method != "HEAD") return false;
  for (const char* pattern : kViewerReads)
    if (matchPattern(pattern, p, id)) return true;
  // Anything else outside the API and metrics is the page and its files.
  return !hasPrefix(p, "/api/") && p != "/api" && !matchPattern("/metrics", p, id);
}

}  // namespace

// The route takes the path as sent and the static files its clean form: both must be a
// viewer's, so that no spelling of a path reaches an admin's route.
bool viewerMay(const std::string& method, const std::string& path) {
  return viewerMayPath(method, path) && viewerMayPath(method, cleanPath(path));
}
