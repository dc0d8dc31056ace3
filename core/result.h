#pragma once
// Errors travel as values: the string is the message shown to the user unchanged.
#include <expected>
#include <string>

namespace corvina {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace corvina
