// The web server's request and reply records and its route table: method plus path
// pattern, matched in order, with one fallback for every request that no route takes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Request {
  std::string Method;                          // as sent, e.g. "GET"
  std::string Path;                            // decoded path without the query
  std::map<std::string, std::string> Headers;  // names in lower case
  std::map<std::string, std::string> Query;    // decoded query arguments, the first of each
  std::string Body;
  bool BodyTooLarge = false;  // the body was over the server's limit and is not kept
  bool UploadBusy = false;    // another upload of a whole archive is under way; no body is read
  std::string ID;             // the {id} segment of the matched route; empty when it has none
  std::string Peer;           // the client's address, e.g. "192.0.2.7" or "2001:db8::7"
  std::string User;           // the authenticated user name; empty without authentication
  std::string Role;           // "viewer", or "admin"; empty without accounts: all is allowed
  // The header's value, empty when absent. Requires: name in lower case.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct Reply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // A body shared by many replies instead of a copy in Body (the client list of a sample, sent
  // to every connection that polls it): the text Shared views, kept alive by SharedOwner. Body
  // is the body while SharedOwner is null.
  std::string_view Shared;
  std::shared_ptr<const void> SharedOwner;
  std::string_view body() const { return SharedOwner ? Shared : std::string_view(Body); }
  // Replaces a header of the same name (compared regardless of case).
  void setHeader(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
};

using Handler = std::function<void(const Request&, Reply&)>;

// Method is exact; a GET route also takes HEAD. In the pattern a segment "{id}" stands for
// one whole, non-empty path segment.
struct Route {
  std::string Method;
  std::string Pattern;
  Handler Fn;
};

// True when path fits pattern segment for segment; id receives the {id} segment.
bool matchPattern(const std::string& pattern, const std::string& path, std::string& id);

struct Router {
  std::vector<Route> Routes;
  Handler Fallback;  // the root handler
  void handle(const std::string& method, const std::string& pattern, Handler fn);
  // Index of the first route taking method and path, -1 when none; id as matchPattern.
  int match(const std::string& method, const std::string& path, std::string& id) const;
  // Runs the first matching route, else the fallback (404 when there is none).
  void serve(Request& req, Reply& rep) const;
};
