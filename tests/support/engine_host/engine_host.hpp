// The headless engine host: one engine on a data directory, its events printed
// as JSON lines on standard output, one JSON command per line on standard
// input, each answered with one JSON line.
//
// Commands live in a table. A file of this program adds its own with a
// RegisterCommand object at namespace scope:
//
//   const RegisterCommand kSendClip("send_clip", [](HostContext& host, const Json& cmd) { ... });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/api.hpp"
#include "lib/json.hpp"

namespace brisvane::engine_host {

struct HostContext {
  std::shared_ptr<Engine> engine;
};

// What a handler answers. An answer with "ok" false carries "error".
struct Answer {
  bool ok = true;
  std::string error;
  OrderedJson fields = OrderedJson::object();  // added after "cmd", "ok" (and "error")
};

Answer answer_ok(OrderedJson fields = OrderedJson::object());
Answer answer_error(std::string text);

// `command` is the whole parsed line; its "cmd" chose the handler.
using CommandHandler = std::function<Answer(HostContext& host, const Json& command)>;

std::map<std::string, CommandHandler, std::less<>>& command_table();

struct RegisterCommand {
  RegisterCommand(std::string name, CommandHandler handler);
};

// Writes one line to standard output; lines from several threads never mix.
void print_line(const OrderedJson& line);

// A text member of a command, or nothing when it is missing or not a text.
std::optional<std::string> text_member(const Json& command, std::string_view key);

// Starts the relay as the program does, with the test-only settings taken
// from the environment (see relay_commands.cpp); the error's text when it
// could not start.
Status start_relay_for_tests(const std::shared_ptr<Engine>& engine);

}  // namespace brisvane::engine_host
