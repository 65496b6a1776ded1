// How every route of the JSON API answers: the JSON reply writers, and the wrapper that turns a
// failure of a route into its error reply.
#pragma once

#include <string>

#include "base/json.h"
#include "web/router.h"

// Runs fn; any failure becomes {"error": message} with the status die() gave (400 unless
// said otherwise).
Handler h(Handler fn);
// Compact JSON plus a line feed, "application/json; charset=utf-8". A json object has its
// members sorted; an ojson keeps its member order.
void writeJSON(Reply& rep, int status, const nlohmann::json& v);
void writeJSON(Reply& rep, int status, const ojson& v);
// text is JSON already, with its closing line feed.
void writeJSONText(Reply& rep, int status, std::string text);
void writeErr(Reply& rep, int status, const std::string& msg);
