// The floor of the vote page: what one page costs without HTTP, templates or the pool. Each
// iteration does the page's two draws on one open connection (prepare, step, read the row,
// finalize) and reads the page template file whole (open, read, close). Prints the CPU time
// per iteration as a table and as one JSON line.
#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "sql/sql.h"

namespace {

// Does not return, so the helpers below report no errors and their callers can rely on the result.
[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "floor: %s\n", why.c_str());
  exit(2);
}

// Also handed to the option cursor as its error callback; a null reason prints the usage text
// alone.
[[noreturn]] void usage(const char* why) {
  if (why) fprintf(stderr, "floor: %s\n", why);
  fprintf(stderr,
          "usage: floor --template FILE [--db PATH] [--seconds S]\n"
          "  Without --db, a scratch database with a 12-fruit table is made in /tmp.\n");
  exit(2);
}

// Serves both the monotonic clock, which decides when the run ends, and the process CPU clock,
// which gives the reported cost.
double clockSeconds(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // SQLite allocates the message; it is not freed here because die ends the process.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    die(std::string(sql) + ": " + (err ? err : "?"));
}

// The same settings as every connection of the service.
sqlite3* openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  // CREATE is what lets a scratch path that does not exist yet be opened.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
    die("open " + path + ": " + sqlite3_errmsg(db));
  exec(db, "PRAGMA busy_timeout = 5000;");
  exec(db, "PRAGMA foreign_keys = 1;");
  exec(db, "PRAGMA locking_mode = NORMAL;");
  exec(db, "PRAGMA synchronous = NORMAL;");
  return db;
}

// Called for the scratch database only, so a database given with --db gets no rows from here. The
// rows leave elo out and so take the default of 1400. The names are fixed literals without quotes,
// which is why they can be pasted into the SQL.
void seed(sqlite3* db) {
  exec(db,
       "CREATE TABLE IF NOT EXISTS fruits (name TEXT PRIMARY KEY, img TEXT, elo INTEGER DEFAULT "
       "1400)");
  static const char* names[] = {"apple", "apricot", "banana", "cherry", "fig",  "grape",
                                "kiwi",  "lemon",   "mango",  "orange", "pear", "plum"};
  for (const char* n : names) {
    std::string sql = std::string("INSERT OR IGNORE INTO fruits (name, img) VALUES ('") + n +
                      "', '" + n + ".svg')";
    exec(db, sql.c_str());
  }
}

struct Fruit {
  std::string name, img;
  int64_t elo = 0;
};

// Prepares and finalizes on every call on purpose, as that work is part of the cost being
// measured. ORDER BY RANDOM() visits every row, so the figure grows with the table. An empty table
// ends the program.
Fruit draw(sqlite3* db) {
  static const char sql[] = "SELECT name, img, elo FROM fruits ORDER BY RANDOM() LIMIT 1";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, sizeof sql - 1, &st, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  if (sqlite3_step(st) != SQLITE_ROW) die("draw: no row");
  Fruit f;
  // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied first.
  f.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                size_t(sqlite3_column_bytes(st, 0)));
  f.img.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
               size_t(sqlite3_column_bytes(st, 1)));
  f.elo = sqlite3_column_int64(st, 2);
  sqlite3_finalize(st);
  return f;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path + ": " + strerror(errno));
  std::string text;
  // A longer file takes several reads: 20000 bytes arrive as at most 8192 at a time, and a final
  // read of 0 ends the loop.
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
  ::close(fd);
  // Here n is the result of the last read: 0 at the end of the file, negative on failure.
  if (n < 0) die("read " + path + ": " + strerror(errno));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dbPath, templateFile;
  double seconds = 3;
  options::Cursor a{argc, argv, usage};
  while (a.next()) {
    if (a.name == "--db")
      dbPath = a.value();
    else if (a.name == "--template")
      templateFile = a.value();
    else if (a.name == "--seconds")
      seconds = a.number(0.001);
    else
      a.unknown();
  }
  if (templateFile.empty()) usage("--template is required");

  // Stays empty when the caller named a database; only a non-empty value allows the seeding and
  // the deletion below.
  std::string scratch;
  if (dbPath.empty()) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/pb-floor-XXXXXX";
    if (!mkdtemp(dir)) die("mkdtemp: " + std::string(strerror(errno)));
    scratch = dir;
    dbPath = scratch + "/floor.db";
  }
  // SQLite's process-wide settings as the service has them, so that the draws cost the same.
  sql::configureLibrary();
  // Must come after the library settings, since opening a connection initializes SQLite and
  // process-wide configuration has to precede that.
  sqlite3* db = openConnection(dbPath);
  if (!scratch.empty()) seed(db);

  // One untimed round so that the file and the database pages are in the cache.
  volatile size_t sink = draw(db).name.size() + readFile(templateFile).size();
  uint64_t iterations = 0;
  // Both clocks start after the warm-up round, which keeps setup and seeding out of the figures.
  double wall0 = clockSeconds(CLOCK_MONOTONIC), cpu0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double wall = 0;
  do {
    // The clock is read once per 256 iterations to keep its own cost negligible. The run can
    // therefore overshoot by part of a batch, and even --seconds 0.001 does 256 iterations.
    for (int k = 0; k < 256; k++) {
      Fruit one = draw(db), two = draw(db);
      std::string page = readFile(templateFile);
      sink = sink + one.name.size() + two.name.size() + page.size();
    }
    iterations += 256;
    wall = clockSeconds(CLOCK_MONOTONIC) - wall0;
  } while (wall < seconds);
  // Taken before the close and the cleanup so that neither is charged to the iterations.
  double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  sqlite3_close(db);
  if (!scratch.empty()) {
    // The file goes first because rmdir removes only an empty directory.
    unlink(dbPath.c_str());
    rmdir(scratch.c_str());
  }

  // Microseconds: 0.5 s of CPU over 25600 iterations gives about 19.53. Time spent blocked, on the
  // disk for example, is not in it.
  double perIteration = cpu / double(iterations) * 1e6;
  printf("%-12s two draws and one template read per iteration\n", "floor");
  printf("%-12s %llu iterations in %.2f s, %.2f s CPU\n", "run", (unsigned long long)iterations,
         wall, cpu);
  printf("%-12s %.2f us CPU per iteration\n", "cost", perIteration);
  printf("{\"iterations\":%llu,\"seconds\":%.3f,\"cpu_s\":%.3f,\"cpu_us_per_page\":%.3f}\n",
         (unsigned long long)iterations, wall, cpu, perIteration);
  return 0;
}
