/*
 * Turns organization history records into JSON: each file becomes an object holding its two paths,
 * each action an object of its fields with its files as an array in their stored order, and a list
 * of actions an array of those.
 */
#include "organize/organization_history.h"

namespace corvina {

Json to_json(const OrganizationActionFile& file) {
  Json out = Json::object();
  out["original_path"] = file.original_path;
  out["new_path"] = file.new_path;
  return out;
}

Json to_json(const OrganizationAction& action) {
  Json files = Json::array();
  for (const auto& file : action.files) files.push_back(to_json(file));
  Json out = Json::object();
  out["id"] = action.id;
  out["action_type"] = action.action_type;
  out["title"] = action.title;
  out["remark"] = optional_to_json(action.remark);
  out["created_at"] = action.created_at;
  out["reverted_at"] = optional_to_json(action.reverted_at);
  // Moved rather than copied, since the array built above is not used again.
  out["files"] = std::move(files);
  return out;
}

Json to_json(const std::vector<OrganizationAction>& actions) {
  Json out = Json::array();
  for (const auto& action : actions) out.push_back(to_json(action));
  return out;
}

}  // namespace corvina
