#pragma once
// The status report in the Prometheus text exposition format ("/metrics", version 0.0.4):
// games, machines by presence, kind and state, speeds, bytes, refused contacts. Label
// values (game names come from outside) are escaped as the format asks: backslash, double
// quote and line feed.
//
// Pure function; any thread.

#include <string>

#include "tracker/status_report.h"

std::string StatusMetrics(const StatusReport& report);
// A label value escaped for the text format.
std::string MetricLabelEscape(const std::string& value);
