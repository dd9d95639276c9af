// SQL access layer over SQLite: a handle that is a pool of connections, opened on demand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sql {

struct Pool;  // the connections behind a handle; defined in pool.cpp

// The database handle. Cheap to pass by reference; safe for use by many threads at once.
struct DB {
  std::shared_ptr<Pool> pool;
};

// Sets up a handle for the driver "sqlite3" and the connection string. Makes no connection and
// touches no file: the first statement opens the first connection.
DB open(std::string_view driverName, std::string connectionString);

}  // namespace sql
