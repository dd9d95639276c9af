// The fruit store: the `fruits` table, its seeding from the fruits file and the random draw.
#pragma once

#include <string>

#include "sql/sql.h"
#include "store/fruit.h"

// Creates the table when it is missing. Main task, start-up only; a failure is fatal.
void migrate(sql::DB& db);

// Inserts every fruit of the JSON file whose name is new. Main task, start-up only; fatal on
// failure, keeping the rows inserted before it.
void seedFruits(sql::DB& db, const std::string& fruitsPath);

// True when the table holds a fruit whose name differs from `name`. Any thread; throws on
// failure. The vote page asks it when a redraw keeps giving the same fruit.
bool hasOtherFruit(sql::DB& db, const std::string& name);

// Draws one fruit at random. Any thread; throws std::runtime_error on failure.
Fruit randomFruit(sql::DB& db);
