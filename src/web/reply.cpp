#include "web/reply.h"

#include "base/console.h"

void writeJSONText(Reply& rep, int status, std::string text) {
  rep.setHeader("Content-Type", "application/json; charset=utf-8");
  rep.Status = status;
  rep.Body = std::move(text);
  rep.SharedOwner = nullptr;
}

void writeJSON(Reply& rep, int status, const nlohmann::json& v) {
  writeJSONText(rep, status, jsonText(v, -1) + "\n");
}

void writeJSON(Reply& rep, int status, const ojson& v) {
  writeJSONText(rep, status, jsonText(v, -1) + "\n");
}

void writeErr(Reply& rep, int status, const std::string& msg) {
  writeJSON(rep, status, nlohmann::json{{"error", msg}});
}

Handler h(Handler fn) {
  return [fn = std::move(fn)](const Request& req, Reply& rep) {
    std::string msg;
    int status = 400;
    try {
      fn(req, rep);
      return;
    } catch (const dieError& e) {
      msg = e.Msg;
      status = e.Status;
    } catch (const std::exception& e) {
      msg = e.what();
    } catch (...) {
      msg = "unknown error";
    }
    rep = Reply{};
    writeErr(rep, status, msg);
  };
}
