// run scripts: one boot, then one command per line.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "session/session.h"

namespace nvtool {

std::string script_help();
// "-" or "" reads standard input.
std::vector<std::string> script_read(const std::string &path);
// Words of a line: blanks separate, '...' and "..." quote, a word starting
// with # ends the line. Throws UsageError on an open quote.
std::vector<std::string> script_words(const std::string &line);
// Parses every line; throws UsageError ("line N: ...") on the first bad one.
void script_validate(const std::vector<std::string> &lines);
// Exit status of the run: 0, 1 (a command failed without an expect for it,
// or an expect did not match), 2 (usage error).
int script_run(Session &s, const std::vector<std::string> &lines, bool echo, std::ostream &out, std::ostream &err);

}  // namespace nvtool
