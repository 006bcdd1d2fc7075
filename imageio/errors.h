#pragma once
// The library's error class. Messages are the exact texts users see.
#include <stdexcept>
#include <string>

class ELvException : public std::runtime_error {
 public:
  explicit ELvException(const std::string& msg) : std::runtime_error(msg) {}
};
