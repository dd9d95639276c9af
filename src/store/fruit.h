#pragma once

#include <cstdint>
#include <string>

// One fruit: the key of the table, a picture reference for the page, and its rating.
struct Fruit {
  std::string Name;
  std::string Img;
  int64_t Elo = 0;
};
