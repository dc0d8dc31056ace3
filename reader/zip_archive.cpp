/*
 * Reads members of a zip file through libzip under ZipLimits. open reads the directory, refuses
 * more members than allowed and keeps the names. read checks the directory's sizes before
 * inflating, then counts the inflated bytes in 64 KiB chunks against the same bounds. inflated_
 * sums every successful read, so the total bound spans all reads made on one archive. The type
 * moves but does not copy, and the destructor discards the libzip handle.
 */
#include "reader/zip_archive.h"

#include <zip.h>

#include <algorithm>

namespace corvina::reader {

std::expected<ZipArchive, std::string> ZipArchive::open(const std::string& path,
                                                        ZipLimits limits) {
  int error = 0;
  ::zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_error_t text;
    zip_error_init_with_code(&text, error);
    std::string reason = std::string("not a readable zip container: ") + zip_error_strerror(&text);
    zip_error_fini(&text);
    return std::unexpected(reason);
  }
  // Built before the member count is checked, so its destructor discards the handle when open
  // fails below.
  ZipArchive opened(archive, limits);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // A negative count means libzip failed; the cast is only reached once the count is known to be
  // non-negative.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_members) {
    return std::unexpected("the zip container has too many members (" + std::to_string(count) +
                           ")");
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // A missing name is kept as "" so positions in names_ stay the archive's member numbers.
    opened.names_.emplace_back(name != nullptr ? name : "");
  }
  return opened;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(other.archive_),
      limits_(other.limits_),
      names_(std::move(other.names_)),
      inflated_(other.inflated_) {
  // The moved-from object must not discard the handle it no longer owns.
  other.archive_ = nullptr;
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipArchive::has(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::expected<std::string, std::string> ZipArchive::read(const std::string& name) {
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index < 0) return std::unexpected("the member " + name + " is missing");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return std::unexpected("could not read the member " + name);
  }
  // A size the directory does not state counts as 0, which makes the check in the loop refuse such
  // a member at its first inflated byte.
  const std::uint64_t stated = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  const std::uint64_t packed = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
  const auto bomb = [&](const std::string& why) {
    return std::unexpected("refused as a zip bomb: " + why + " (member " + name + ")");
  };
  if (stated > limits_.max_member_bytes) return bomb("a member inflates past its bound");
  if (inflated_ + stated > limits_.max_total_bytes) return bomb("the members inflate past their bound");
  // The ratio applies only past 1 MiB. Example: 2 MiB stated from 10 KiB packed gives 2097152 >
  // 10240 × 100 = 1024000, so it is refused; an unstated packed size of 0 refuses any member over
  // 1 MiB.
  if (stated > (1u << 20) && stated > packed * limits_.max_ratio) {
    return bomb("compression ratio over " + std::to_string(limits_.max_ratio));
  }
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::unexpected("could not open the member " + name);
  std::string content;
  // Capped at 16 MiB, so a large size stated in the directory cannot by itself force a large
  // allocation.
  content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated, 16u << 20)));
  char buffer[65536];
  // Default-constructed it holds an empty string, so it tests false only after an error is stored.
  std::expected<std::string, std::string> outcome;
  while (true) {
    const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      outcome = std::unexpected("the member " + name + " is damaged");
      break;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // The sizes in the directory are the archive's word only: the inflated bytes are counted too.
    if (content.size() > limits_.max_member_bytes || content.size() > stated ||
        inflated_ + content.size() > limits_.max_total_bytes) {
      outcome = bomb("a member inflates past its stated or bounded size");
      break;
    }
    // The live ratio check needs a stated packed size; without one the size bounds above still
    // apply.
    if (packed > 0 && content.size() > (1u << 20) && content.size() > packed * limits_.max_ratio) {
      outcome = bomb("compression ratio over " + std::to_string(limits_.max_ratio));
      break;
    }
  }
  // Reached on every way out of the loop, so the member is closed whether it failed or not.
  zip_fclose(file);
  if (!outcome) return outcome;
  // Only a read that succeeded counts towards the total bound.
  inflated_ += content.size();
  return content;
}

}  // namespace corvina::reader
