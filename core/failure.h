#pragma once
// A failure the page must tell apart from other failures. It is the message the user sees,
// unchanged (so it reads, prints and compares like the plain message of core/result.h), with
// a stable code beside it naming its kind. Most failures have no kind worth naming: a plain
// message converts into a Failure with an empty code, and a Failure handed to a plain
// `Result` keeps only its message.
#include <expected>
#include <string>

#include "core/result.h"

namespace corvina {

struct Failure : std::string {
  std::string code;  // empty: no particular kind

  Failure(std::string message, std::string kind = {})  // NOLINT: a plain message converts
      : std::string(std::move(message)), code(std::move(kind)) {}

  const std::string& message() const { return *this; }
};

template <class T>
using Coded = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected<Failure>(std::move(failure));
}

}  // namespace corvina
