#pragma once
// Reading members of a zip container (Office Open XML, OpenDocument) with bounds that stop a
// zip bomb before it is inflated: a cap on members, on each member's and the total inflated
// size, and on the compression ratio. Owns the open archive.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct zip;

namespace corvina::reader {

struct ZipLimits {
  std::uint64_t max_members = 20000;
  std::uint64_t max_member_bytes = 100ull << 20;
  std::uint64_t max_total_bytes = 300ull << 20;
  // Inflated size over compressed size, checked for members above 1 MiB inflated.
  std::uint64_t max_ratio = 100;
};

class ZipArchive {
 public:
  static std::expected<ZipArchive, std::string> open(const std::string& path,
                                                     ZipLimits limits = {});
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive();

  // Member names in the archive's order.
  const std::vector<std::string>& names() const { return names_; }
  bool has(const std::string& name) const;
  // The whole member, inflated; fails past a bound with the reason, or when it is missing.
  std::expected<std::string, std::string> read(const std::string& name);

 private:
  ZipArchive(::zip* archive, ZipLimits limits) : archive_(archive), limits_(limits) {}
  ::zip* archive_ = nullptr;
  ZipLimits limits_;
  std::vector<std::string> names_;
  std::uint64_t inflated_ = 0;
};

}  // namespace corvina::reader
