// What the server shows of its traffic over time: GET /metrics for Prometheus, the daily
// history routes of the JSON API, and the `history` command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/history.h"
#include "web/router.h"

// GET /metrics, GET /api/history and GET /api/clients/{id}/history.
void registerMonitoring(Router& r);

// The "days" query value: 1 to kHistoryDays, default 30 when empty; dies with
// "Invalid days: ..." otherwise.
int parseHistoryDays(const std::string& text);
// {"days":[{"date":...,"rx":N,"tx":N},...]} with its closing line feed.
std::string historyJSON(const std::vector<HistoryDay>& days);
// One line per day and a total line, sizes in binary units (KiB, MiB, ...).
std::string historyTableText(const std::vector<HistoryDay>& days);
// `history [<id>] [--days N]`.
void historyCommand(const std::vector<std::string>& args);
