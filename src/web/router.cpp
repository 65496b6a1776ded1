#include "web/router.h"

#include <strings.h>

std::string Request::header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

bool Request::hasHeader(const std::string& name) const { return Headers.count(name) > 0; }

void Reply::setHeader(const std::string& name, const std::string& value) {
  for (auto& [n, v] : Headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  Headers.emplace_back(name, value);
}

std::string Reply::header(const std::string& name) const {
  for (const auto& [n, v] : Headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return "";
}

namespace {

// The segments between "/" separators; "/a//b/" gives "a", "", "b", "".
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool matchPattern(const std::string& pattern, const std::string& path, std::string& id) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> want = segments(pattern), got = segments(path);
  if (want.size() != got.size()) return false;
  std::string found;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] == "{id}") {
      if (got[i].empty()) return false;
      found = got[i];
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  id = found;
  return true;
}

void Router::handle(const std::string& method, const std::string& pattern, Handler fn) {
  Routes.push_back(Route{method, pattern, std::move(fn)});
}

int Router::match(const std::string& method, const std::string& path, std::string& id) const {
  for (size_t i = 0; i < Routes.size(); i++) {
    const Route& r = Routes[i];
    bool methodOK = r.Method == method || (r.Method == "GET" && method == "HEAD");
    if (methodOK && matchPattern(r.Pattern, path, id)) return static_cast<int>(i);
  }
  return -1;
}

void Router::serve(Request& req, Reply& rep) const {
  std::string id;
  int i = match(req.Method, req.Path, id);
  if (i >= 0) {
    req.ID = id;
    Routes[i].Fn(req, rep);
    return;
  }
  req.ID.clear();
  if (Fallback) {
    Fallback(req, rep);
    return;
  }
  rep.Status = 404;
  rep.setHeader("Content-Type", "text/plain; charset=utf-8");
  rep.Body = "404 page not found\n";
}
