// Program-to-page messages: both kinds through the shell's one FIFO.
#include "app/page_channel.hpp"

#include <string>
#include <utility>

#include "lib/threads.hpp"

namespace brisvane::desktop {

// Only an ASCII letter may start a name and the loop then allows the wider set, so "sync:done" and
// "files/received-2" pass while "", "2fa" and "a b" are refused.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front())) return false;
  for (char c : name) {
    bool ok = letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string event_message(std::string_view name, const OrderedJson& payload) {
  OrderedJson m;
  m["kind"] = "event";
  m["name"] = std::string(name);
  m["payload"] = payload;
  return dump_json(m);
}

// "ok" mirrors whether the answer holds a value, and exactly one of "value" or "error" is written
// with it, so the page can branch on "ok" alone.
std::string answer_message(std::uint64_t call_id, const CommandAnswer& answer) {
  OrderedJson m;
  m["kind"] = "answer";
  m["id"] = call_id;
  m["ok"] = answer.has_value();
  if (answer) {
    m["value"] = *answer;
  } else {
    m["error"] = answer.error();
  }
  return dump_json(m);
}

void PageChannel::emit(std::string_view name, const OrderedJson& payload) {
  // A refused name queues nothing, so the page never receives the event.
  if (!is_valid_event_name(name)) {
    log_line("event name refused: " + std::string(name));
    return;
  }
  send(event_message(name, payload), kAnyPageLoad);
}

void PageChannel::answer(PageLoad page, std::uint64_t call_id, const CommandAnswer& answer) {
  send(answer_message(call_id, answer), page);
}

void PageChannel::send(std::string message, PageLoad page) {
  // The message is moved into the job, and the shell is captured by reference, so the shell must
  // outlive every queued job. Posting even from the UI thread keeps events and answers in one FIFO
  // order.
  shell_.post([&shell = shell_, m = std::move(message), page] { shell.deliver_to_page(m, page); });
}

}  // namespace brisvane::desktop
