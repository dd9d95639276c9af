#include "store/store.h"

#include <stdexcept>

#include "log/log.h"

void migrate(sql::DB&) { logPrint("creating fruits table..."); }

void seedFruits(sql::DB&, const std::string&) { logPrint("seeding fruits (haha)..."); }

Fruit randomFruit(sql::DB&) { throw std::runtime_error("sql: no rows in result set"); }

bool hasOtherFruit(sql::DB&, const std::string&) { return false; }
