/*
 * Turns engine activity into values of the EngineEvent variant and hands them to the engine's
 * on_event callback. report_transfer maps a header, direction and route to the fixed words of a
 * Transfer. The logged variants run emission through run_logged so that producers continue past a
 * throwing callback. ProgressEnd uses a sent flag so that its finished Progress goes out once,
 * whether send() or the destructor comes first.
 */
#include "engine/events.hpp"

#include <atomic>
#include <utility>

#include "engine/engine.hpp"
#include "lib/threads.hpp"
#include "proto/transfer.hpp"

namespace brisvane {

std::string_view transfer_kind(std::string_view type, const std::optional<std::string>& mime) {
  // Every type other than "clip" is a file, whatever its mime; for example "clip" with "image/png"
  // gives "clipboard_image", and "clip" without a mime gives "clipboard_text".
  if (type != "clip") return "file";
  if (mime && mime->starts_with("image/")) return "clipboard_image";
  return "clipboard_text";
}

std::uint64_t new_transfer_id() noexcept {
  // One counter for the process: ids stay apart across engines too.
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough because only distinct values matter, which fetch_add gives on its own;
  // the first id handed out is 1.
  return next.fetch_add(1, std::memory_order_relaxed);
}

void ProgressEnd::send() noexcept {
  // exchange returns the earlier flag, so a later call, such as the destructor's after an explicit
  // send(), returns at once.
  if (std::exchange(sent_, true)) return;
  // Made inside the logged step, so that not even the event's copy of the
  // label can throw out of here.
  report_logged([&] { emit_event(engine_, events::Progress{id_, label_, size_, size_, true}); });
}

void emit_event(const Engine& engine, EngineEvent event) {
  // With no callback set, the event is dropped.
  if (engine.on_event) engine.on_event(std::move(event));
}

void report_logged(const std::function<void()>& report) noexcept {
  run_logged("the event callback failed", report);
}

void emit_event_logged(const Engine& engine, EngineEvent event) noexcept {
  report_logged([&] { emit_event(engine, std::move(event)); });
}

std::string_view direction_word(Direction direction) {
  return direction == Direction::Send ? "send" : "receive";
}

std::string_view route_word(Route route) { return route == Route::Lan ? "lan" : "remote"; }

void report_transfer(const Engine& engine, const Header& header, Direction direction, Route route,
                     bool ok) {
  emit_event(engine, events::Transfer{transfer_kind(header.type, header.mime),
                                      direction_word(direction), route_word(route), header.size,
                                      ok});
}

}  // namespace brisvane
