#pragma once
// Checks a task URL given on the command line and, when it does not parse, says which part
// is wrong and where, so an operator fixing a pasted URL does not have to guess.

#include <string>

namespace tovrek::cli {

// "" when `url` is a task URL ("TOV://name&size&HASH=id"); otherwise what is wrong, e.g.
// "the hash after the second '&' (at character 31) wants 40 hexadecimal digits".
std::string TaskUrlProblem(const std::string& url);

// TaskUrlProblem, said on standard error as "OPTION URL: problem". false when there is one.
bool CheckTaskUrl(const std::string& url, const char* option);

}  // namespace tovrek::cli
