#include "web/accountroutes.h"

#include "base/text.h"
#include "ops/accounts.h"
#include "state/accounts.h"
#include "web/api.h"
#include "web/reply.h"

namespace {

using json = nlohmann::json;

// An account as the page shows it: never its hash nor its two-step secret.
json accountJSON(const Account& u) {
  return json{{"created_at", u.CreatedAt},
              {"last_sign_in", u.LastSignIn},
              {"name", u.Name},
              {"role", u.Role},
              {"two_step", !u.TOTPSecret.empty()}};
}

void handleList(const Request&, Reply& rep) {
  json out = json::array();
  for (const Account& u : loadAccounts().Users) out.push_back(accountJSON(u));
  writeJSON(rep, 200, out);
}

void handleAdd(const Request& req, Reply& rep) {
  std::string name, password, role;
  if (!decodeBody(req.Body, {{"name", &name}, {"password", &password}, {"role", &role}})) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  writeJSON(rep, 201, accountJSON(addAccount(trim(name), trim(role), password)));
}

void handleRole(SignIn& s, const Request& req, Reply& rep) {
  std::string role;
  if (!decodeBody(req.Body, {{"role", &role}})) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  Account u = setAccountRole(req.ID, trim(role));
  // The account's sessions ended with the change; an admin who changed their own role stays
  // signed in, with the new role.
  if (u.Name == req.User) {
    std::string token = s.Sessions.start(u.Name, u.Generation, SessionTable::Clock::now());
    rep.setHeader("Set-Cookie", sessionCookie(token, sessionSecure(s, req)));
  }
  writeJSON(rep, 200, accountJSON(u));
}

void handleDelete(SignIn& s, const Request& req, Reply& rep) {
  deleteAccount(req.ID);
  s.Sessions.endAccount(req.ID, "");
  writeJSON(rep, 200, json{{"status", "deleted"}});
}

}  // namespace

void registerAccounts(Router& r, SignIn& s) {
  r.handle("GET", "/api/accounts", h(handleList));
  r.handle("POST", "/api/accounts", h(handleAdd));
  r.handle("POST", "/api/accounts/{id}/role",
           h([&s](const Request& req, Reply& rep) { handleRole(s, req, rep); }));
  r.handle("DELETE", "/api/accounts/{id}",
           h([&s](const Request& req, Reply& rep) { handleDelete(s, req, rep); }));
}
