// What the engine reports to the desktop: one callback, six kinds of event.
//
// Every producer finishes the change it reports and releases every engine
// lock before it calls the callback, on its own thread, and waits for it to
// return. The callback may call engine operations, and may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "history.hpp"
#include "lib/bytes.hpp"

namespace brisvane {

struct Engine;
struct Header;

namespace events {

// One transfer to or from another device has ended. The words are fixed texts
// of the program (the usage statistics use them as they are).
struct Transfer {
  std::string_view kind;       // "clipboard_image", "clipboard_text" or "file"
  std::string_view direction;  // "send" or "receive"
  std::string_view route;      // "lan" or "remote"
  std::uint64_t bytes = 0;     // the content's length (the header's size)
  bool ok = false;
};

// Paired devices, their online state or the relay status may have changed.
struct PeersChanged {};

// A history entry has just been added.
struct History {
  Entry entry;
};

// Progress of a file being received or sent. Every Progress of one file's
// send or of one file's receive carries the same id, and no other transfer
// of the run carries it: two transfers may show the same label (the same
// file sent twice at once, two folders each holding a file of one name).
// Once a transfer may have reported progress, it ends with exactly one event
// with `finished` set, whichever way it ends, a failure or an exception
// included.
struct Progress {
  std::uint64_t id = 0;
  std::string label;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
};

// A clip arrived and its tag matched.
struct ClipReceived {
  std::string from;  // the paired device's name, else the header's fromName
  std::string mime;  // the header's mime, or "text/plain"
  Bytes data;
};

// A file arrived and has its final name.
struct FileReceived {
  std::string from;
  std::string path;
};

}  // namespace events

using EngineEvent = std::variant<events::Transfer, events::PeersChanged, events::History,
                                 events::Progress, events::ClipReceived, events::FileReceived>;

using EngineCallback = std::function<void(EngineEvent)>;

enum class Direction { Send, Receive };
enum class Route { Lan, Remote };

// "send" / "receive", "lan" / "remote".
std::string_view direction_word(Direction direction);
std::string_view route_word(Route route);

// "clipboard_image" for a clip whose mime begins with "image/" (exactly),
// "clipboard_text" for any other clip, "file" for every other type.
std::string_view transfer_kind(std::string_view type, const std::optional<std::string>& mime);

// A transfer id for Progress: a number not handed out before in this run.
std::uint64_t new_transfer_id() noexcept;

// Hands `event` to the engine's callback; call with no engine lock held.
void emit_event(const Engine& engine, EngineEvent event);

// The same for producers that must finish what they are doing whatever the
// callback does (the relay's session, its teardown, its status and presence
// news, a receive whose content is delivered): an exception the callback
// throws is logged and goes no further.
void emit_event_logged(const Engine& engine, EngineEvent event) noexcept;
// Runs `report`, which emits events, the same way.
void report_logged(const std::function<void()>& report) noexcept;

// The end of one transfer's progress: the finished Progress, sent once, by
// send() or at the latest when this goes out of scope, so that every way
// out, an exception unwinding included, ends it (the page shows a transfer
// until it hears that it finished). Logged, so that it never throws. `label`
// and `size` are read when it is sent.
class ProgressEnd {
 public:
  ProgressEnd(const Engine& engine, std::uint64_t id, const std::string& label, const std::uint64_t& size)
      : engine_(engine), id_(id), label_(label), size_(size) {}
  ProgressEnd(const ProgressEnd&) = delete;
  ProgressEnd& operator=(const ProgressEnd&) = delete;
  ~ProgressEnd() { send(); }
  void send() noexcept;

 private:
  const Engine& engine_;
  std::uint64_t id_;
  const std::string& label_;
  const std::uint64_t& size_;
  bool sent_ = false;
};

// The one producer of Transfer: kind and bytes from the header.
void report_transfer(const Engine& engine, const Header& header, Direction direction, Route route,
                     bool ok);

}  // namespace brisvane
