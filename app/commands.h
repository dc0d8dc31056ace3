#pragma once
// The command surface: one table from command name to operation, shared by every front door
// (the desktop page, the loopback server and `corvina call`).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/result.h"

namespace corvina {

// Reads the arguments of one call, in the order the operation asks for them. Failures carry
// the "invalid args" message naming the key and the command.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  // Any JSON value, handed on as it is; a missing key and null both mean not given.
  Result<std::optional<Json>> optional_value(std::string_view key) const;
  // A list of texts; a missing key and null both mean not given.
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;

  // A record argument decoded by `read` (given the present, non-missing value).
  template <class T>
  Result<T> record(std::string_view key, const std::function<Result<T>(const Json&)>& read) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto decoded = read(**value);
    if (!decoded) return fail(invalid(key, decoded.error()));
    return decoded;
  }

  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  Result<const Json*> required(std::string_view key) const;
  std::string_view command_;
  const Json& args_;
};

struct CommandContext {
  Application& app;
  AppState& state() { return *app.state; }
};

// A command answers its result or a failure; a failure the page tells apart carries a code
// (a plain `Result<Json>` failure converts to one without).
using CommandRun = std::function<Coded<Json>(CommandContext&, const ArgReader&)>;

struct Command {
  std::string name;
  CommandRun run;
};

// Each subsystem adds its commands to the table.
void add_store_commands(std::vector<Command>& table);
void add_indexing_commands(std::vector<Command>& table);
void add_search_commands(std::vector<Command>& table);
void add_ai_commands(std::vector<Command>& table);
void add_organize_commands(std::vector<Command>& table);
// Beside the sixteen: the user's settings (get_settings, save_settings, test_ai).
void add_settings_commands(std::vector<Command>& table);
// What was read inside a document (get_file_text).
void add_document_commands(std::vector<Command>& table);

// The full table, built once.
const std::vector<Command>& command_table();

// Handles one call: answers the result as JSON text, or the failure (its message, and its code
// when the failure has a kind the page tells apart). Unknown names answer "Command NAME not
// found"; argument text that is not a JSON object fails with a message; an exception inside an
// operation answers a message and never escapes. Every front door answers the message exactly
// as before; those that can (the window's bridge, serve mode) carry the code beside it.
Coded<std::string> answer_call(Application& app, std::string_view name,
                               std::string_view args_json);

// The same with an extra table, for tests that need commands of their own.
Coded<std::string> answer_call_with(const std::vector<Command>& table, Application& app,
                                    std::string_view name, std::string_view args_json);

// `answer_call` for callers that need only the message.
Result<std::string> dispatch(Application& app, std::string_view name, std::string_view args_json);
Result<std::string> dispatch_with(const std::vector<Command>& table, Application& app,
                                  std::string_view name, std::string_view args_json);

}  // namespace corvina
