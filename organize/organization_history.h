#pragma once
// The records of the organization history: one executed action and the files it moved.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace corvina {

struct OrganizationActionFile {
  std::string original_path;
  std::string new_path;
};

struct OrganizationAction {
  std::int64_t id = 0;
  std::string action_type;
  std::string title;
  std::optional<std::string> remark;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> reverted_at;
  std::vector<OrganizationActionFile> files;  // in the order they were moved
};

Json to_json(const OrganizationActionFile& file);
// All seven keys in declaration order; null for an absent remark or reverted_at.
Json to_json(const OrganizationAction& action);
Json to_json(const std::vector<OrganizationAction>& actions);

}  // namespace corvina
