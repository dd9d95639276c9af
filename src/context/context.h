// The run context: built once by getArgs at start-up, read-only afterwards, shared by every
// task. Its own folder, so that the start-up (which builds it) and the web front (which reads
// it) both take it from below and neither includes the other.
#pragma once

#include <string>
#include <vector>

#include "sql/sql.h"

struct Context {
  sql::DB db;
  std::vector<std::string> users;
  std::string templatePath;
  std::string socketPath;
  std::string fruitsPath;
};
