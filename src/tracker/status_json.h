#pragma once
// The status report as JSON ("/status.json"): the same facts the summary page shows, for
// scripts and `tovrek status`. Names that are not valid UTF-8 have the bad bytes replaced,
// so the document always parses.
//
// Pure function; any thread.

#include <string>

#include "tracker/status_report.h"

std::string StatusJson(const StatusReport& report);
