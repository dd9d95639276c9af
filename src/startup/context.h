// The run context: built once by getArgs, read-only afterwards, shared by every task.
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
