// The admin's routes for the web accounts: list, add, change the role of and remove them, as
// the user commands do.
#pragma once

#include "web/router.h"
#include "web/signin.h"

// GET /api/accounts, POST /api/accounts, POST /api/accounts/{id}/role and
// DELETE /api/accounts/{id}, each wrapped in h. s must outlive the router.
void registerAccounts(Router& r, SignIn& s);
