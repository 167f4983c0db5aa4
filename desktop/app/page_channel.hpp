// The one ordered channel from the program to the page. Answers to commands
// and events travel the same way, as JSON messages queued on the shell's one
// FIFO, so the page sees them in the order they were sent:
//   {"kind":"event","name":N,"payload":P}
//   {"kind":"answer","id":I,"ok":true,"value":V}
//   {"kind":"answer","id":I,"ok":false,"error":"text people see"}
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

// A command's one answer: a JSON value, or the text the page shows.
using CommandAnswer = std::expected<OrderedJson, std::string>;

// Event names: a letter, then letters, digits, "-", "_", ":" or "/".
bool is_valid_event_name(std::string_view name);

std::string event_message(std::string_view name, const OrderedJson& payload);
std::string answer_message(std::uint64_t call_id, const CommandAnswer& answer);

class PageChannel {
 public:
  explicit PageChannel(Shell& shell) : shell_(shell) {}

  // Any thread. A refused name is dropped (and logged); nothing fails.
  void emit(std::string_view name, const OrderedJson& payload);
  // Any thread. Goes only to the page load `page` that made the call.
  void answer(PageLoad page, std::uint64_t call_id, const CommandAnswer& answer);

 private:
  void send(std::string message, PageLoad page);
  Shell& shell_;
};

}  // namespace brisvane::desktop
