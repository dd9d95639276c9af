#include "sql/sql.h"

namespace sql {

struct Pool {
  std::string connectionString;
};

DB open(std::string_view, std::string connectionString) {
  return DB{std::make_shared<Pool>(Pool{std::move(connectionString)})};
}

}  // namespace sql
