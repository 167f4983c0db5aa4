// Errors as values. Every fallible operation of the core returns Result<T> or
// Status; the text is the short English sentence that users see.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brisvane {

enum class IoKind {
  InvalidData,      // the bytes are not what the format allows
  UnexpectedEof,    // the input ended too early
  Other,            // our own failure that is neither of the above
  // Nothing moved for the stall time: the other side fell silent (a dropped
  // network, a forgotten NAT flow), as opposed to TimedOut, where it was
  // there but too slow or out of time.
  Stalled,
  TimedOut,         // transport kinds below come from the operating system
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  Interrupted,
  StorageFull,
  IsADirectory,
  Os,               // any other operating-system error
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;

  bool operator==(const IoError&) const = default;
};

template <class T>
using Result = std::expected<T, IoError>;
using Status = std::expected<void, IoError>;

inline std::unexpected<IoError> fail(IoKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

IoError invalid_data_error(std::string_view text);
IoError unexpected_eof_error();
IoError other_error(std::string_view text);

// Maps an errno value to a kind and its system text; `context`, when given,
// is put in front ("open /x: No such file or directory").
IoError os_error(int err, std::string_view context = {});

// The system's own words at the end of an error's text ("Permission denied"
// of "replace /x/settings.json: Permission denied"), without the step and
// the path in front of them.
std::string system_words(const IoError& error);

std::string_view io_kind_name(IoKind kind);

}  // namespace brisvane
