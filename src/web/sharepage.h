// The public side of share links: the paths under /c/ a user's phone fetches (the link's page,
// its QR image and the configuration), the budget of unknown tokens per address, and the
// admin routes that make, list and revoke links.
#pragma once

#include <functional>
#include <string>

#include "web/auth.h"
#include "web/router.h"

struct SharePublic {
  // Unknown tokens an address may try within a minute before it is refused for one.
  static constexpr int kMaxGuesses = 20;
  LoginThrottle Guesses;
  // The base of a new link when none is stored: made from the server's settings each time,
  // as the endpoint may change.
  std::function<std::string()> DefaultBase;
};

// Whether path (as sent) is one the links serve: /c/static/share.js, /c/static/share.css,
// /c/T, /c/T/config and /c/T/qr, T one segment of 1 to 64 base64url characters. Nothing else
// passes, so no spelling of an admin path does.
bool isSharePath(const std::string& path);
// Answers a request whose path isSharePath, without authentication: the page of a live link,
// its image and configuration (a use counted, one audit line naming the client and the link's
// ID, never its token), and for every token that cannot serve the same 404 page. An address
// past its budget of unknown tokens gets 429 and a WARN line for fail2ban.
void serveShare(SharePublic& s, const Request& req, Reply& rep);
// POST /api/clients/{id}/share, GET /api/clients/{id}/shares and DELETE /api/shares/{id}.
void registerShareRoutes(Router& r, SharePublic& s);
