/*
 * Builds the command table once and routes each call through it: the call is matched by name, its
 * argument text is parsed into a JSON object, and the matching operation runs with an ArgReader
 * over that object and a CommandContext over the application. ArgReader turns each missing or
 * mistyped argument into one "invalid args" message that names the key and the command.
 * answer_call keeps a failure's code beside its message, while dispatch keeps only the message.
 * Exceptions thrown by an operation, or while its result is written as text, are caught and
 * answered as messages.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "app/open_file.h"
#include "app/reveal_file.h"
#include "core/text.h"

namespace corvina {

std::string ArgReader::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// Only a missing key fails here. A key that is present with a null value is handed on to the
// converter, unlike the optional readers below, which treat null as not given.
Result<const Json*> ArgReader::required(std::string_view key) const {
  const auto found = args_.find(std::string(key));
  if (found == args_.end()) {
    // The detail repeats the names, for example key path of open_file gives "invalid args `path`
    // for command `open_file`: command open_file missing required key path".
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // The pointer points into the argument object the reader was built on, so it stays valid only
  // while that object lives.
  return &*found;
}

Result<std::string> ArgReader::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  auto text = json_to_text(**value);
  if (!text) return fail(invalid(key, text.error()));
  return text;
}

Result<std::int64_t> ArgReader::integer(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  auto number = json_to_i64(**value);
  if (!number) return fail(invalid(key, number.error()));
  return number;
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  const auto found = args_.find(std::string(key));
  // A missing key and an explicit null both answer an empty optional. Any other value must convert
  // to text, or the whole call fails.
  if (found == args_.end() || found->is_null()) return std::optional<std::string>();
  auto text = json_to_text(*found);
  if (!text) return fail(invalid(key, text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::int64_t>> ArgReader::optional_integer(std::string_view key) const {
  const auto found = args_.find(std::string(key));
  if (found == args_.end() || found->is_null()) return std::optional<std::int64_t>();
  auto number = json_to_i64(*found);
  if (!number) return fail(invalid(key, number.error()));
  return std::optional<std::int64_t>(*number);
}

Result<std::optional<Json>> ArgReader::optional_value(std::string_view key) const {
  const auto found = args_.find(std::string(key));
  if (found == args_.end() || found->is_null()) return std::optional<Json>();
  return std::optional<Json>(*found);
}

Result<std::optional<std::vector<std::string>>> ArgReader::optional_text_list(
    std::string_view key) const {
  const auto found = args_.find(std::string(key));
  if (found == args_.end() || found->is_null()) return std::optional<std::vector<std::string>>();
  // Only an array is accepted: a single text is not wrapped into a one-item list.
  if (!found->is_array()) return fail(invalid(key, invalid_type(*found, "a list of text")));
  std::vector<std::string> texts;
  for (const Json& item : *found) {
    auto text = json_to_text(item);
    // The first item that is not text fails the whole argument, and the items already read are
    // dropped.
    if (!text) return fail(invalid(key, text.error()));
    texts.push_back(std::move(*text));
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

const std::vector<Command>& command_table() {
  // A function-local static, so the subsystems' add functions run once, on the first call, and
  // every later call shares the same vector. The order of adding matters, because the lookup takes
  // the first entry whose name matches.
  static const std::vector<Command> table = [] {
    std::vector<Command> commands;
    add_indexing_commands(commands);
    add_store_commands(commands);
    add_search_commands(commands);
    add_ai_commands(commands);
    add_organize_commands(commands);
    add_settings_commands(commands);
    add_document_commands(commands);
    // The one command that needs no state: it only starts the file manager.
    commands.push_back({"reveal_file", [](CommandContext&, const ArgReader& args) -> Result<Json> {
      auto path = args.text("path");
      if (!path) return fail(path.error());
      auto shown = reveal_file(*path);
      if (!shown) return fail(shown.error());
      return Json(nullptr);
    }});
    // Beside the file manager: the file itself, in the desktop's application for its type.
    commands.push_back({"open_file", [](CommandContext&, const ArgReader& args) -> Coded<Json> {
      auto path = args.text("path");
      if (!path) return fail(path.error());
      auto opened = open_file(*path);
      if (!opened) return fail(opened.error());
      return Json(nullptr);
    }});
    return commands;
  }();
  return table;
}

Coded<std::string> answer_call_with(const std::vector<Command>& table, Application& app,
                                    std::string_view name, std::string_view args_json) {
  const auto command = std::find_if(table.begin(), table.end(),
                                    [&](const Command& entry) { return entry.name == name; });
  // The name is compared exactly, so letter case counts, and among duplicate names the entry added
  // earliest wins.
  if (command == table.end()) return fail(fmt::format("Command {} not found", shown_value(name)));

  // An empty argument text counts as "{}", so a command that takes no arguments can be called with
  // none. Text made only of spaces is still parsed as given.
  auto args = parse_json(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args) return fail(fmt::format("invalid args for command `{}`: {}", name, args.error()));
  // Valid JSON that is not an object, such as [1] or "x", is refused before the command runs,
  // because ArgReader looks keys up in an object.
  if (!args->is_object()) {
    return fail(fmt::format("invalid args for command `{}`: {}", name,
                            invalid_type(*args, "a map of arguments")));
  }

  // No exception leaves a command: an internal fault answers a message, and a fault that
  // happened while the database lock was held has poisoned it (see DatabaseGuard).
  try {
    CommandContext context{app};
    const ArgReader reader(command->name, *args);
    auto result = command->run(context, reader);
    if (!result) return fail(result.error());
    // The result is written as text inside the try, so a fault while writing it is caught too.
    return dump_json(*result);
  } catch (const std::exception& error) {
    return fail(fmt::format("Command {} failed unexpectedly: {}", name, error.what()));
  } catch (...) {
    return fail(fmt::format("Command {} failed unexpectedly.", name));
  }
}

Coded<std::string> answer_call(Application& app, std::string_view name,
                               std::string_view args_json) {
  return answer_call_with(command_table(), app, name, args_json);
}

Result<std::string> dispatch_with(const std::vector<Command>& table, Application& app,
                                  std::string_view name, std::string_view args_json) {
  auto answer = answer_call_with(table, app, name, args_json);
  // Only the message survives: the code a coded failure carried is dropped here.
  if (!answer) return fail(answer.error().message());
  return std::move(*answer);
}

Result<std::string> dispatch(Application& app, std::string_view name, std::string_view args_json) {
  return dispatch_with(command_table(), app, name, args_json);
}

}  // namespace corvina
