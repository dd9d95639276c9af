// The pieces of table creation and seeding, open to the store's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/fruit.h"

// The statement that creates the table, sent as it stands: SQLite keeps its text from the
// table name on in the schema, where operators read it.
extern const std::string_view fruitsTableStatement;

// Reads the whole file. Throws "open PATH: reason" or "read PATH: reason". Any thread.
std::string readFruitsFile(const std::string& path);

// The fruits of a fruits file in file order: a JSON array of objects with the keys "name", "img"
// and "elo" (in any ASCII letter case); null gives no fruits, a null element an empty fruit.
// Throws the JSON reader's syntax error, or the first type error in file order. Pure.
std::vector<Fruit> parseFruits(std::string_view text);
