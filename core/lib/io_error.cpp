/*
 * Builds the IoError values that the core returns. Fixed kinds take the given text, and
 * operating-system errors are mapped from errno to a kind plus the system's message. os_error
 * joins an optional context and the system text with ": ", and system_words reverses that by
 * keeping only what follows the last ": ".
 */
#include "lib/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace brisvane {

IoError invalid_data_error(std::string_view text) { return {IoKind::InvalidData, std::string(text)}; }

IoError unexpected_eof_error() { return {IoKind::UnexpectedEof, "unexpected end of input"}; }

IoError other_error(std::string_view text) { return {IoKind::Other, std::string(text)}; }

// EAGAIN counts as TimedOut just like ETIMEDOUT, and several errno values share one kind (EACCES,
// EPERM and EROFS all become PermissionDenied). Any errno not listed here becomes Os.
static IoKind kind_of_errno(int err) {
  switch (err) {
    case ETIMEDOUT:
    case EAGAIN:
      return IoKind::TimedOut;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case EPIPE:
      return IoKind::BrokenPipe;
    case ENOENT:
      return IoKind::NotFound;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoKind::PermissionDenied;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT:
      return IoKind::StorageFull;
    case EISDIR:
      return IoKind::IsADirectory;
    default:
      return IoKind::Os;
  }
}

IoError os_error(int err, std::string_view context) {
  char buf[256];
  // The returned pointer is used rather than buf, because this form of strerror_r may return a
  // static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text;
  // An empty context gives the bare system text, with no ": " in front.
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(msg);
  return {kind_of_errno(err), std::move(text)};
}

// For "replace /x/settings.json: Permission denied" the last ": " splits it, giving "Permission
// denied". A text with no ": " comes back whole.
std::string system_words(const IoError& error) {
  const std::size_t colon = error.text.rfind(": ");
  return colon == std::string::npos ? error.text : error.text.substr(colon + 2);
}

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::InvalidData: return "invalid data";
    case IoKind::UnexpectedEof: return "unexpected end of input";
    case IoKind::Other: return "other";
    case IoKind::Stalled: return "stalled";
    case IoKind::TimedOut: return "timed out";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::NotFound: return "not found";
    case IoKind::AlreadyExists: return "already exists";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::Interrupted: return "interrupted";
    case IoKind::StorageFull: return "storage full";
    case IoKind::IsADirectory: return "is a directory";
    case IoKind::Os: return "os error";
  }
  // Reached only for a value outside the named kinds, such as an integer cast to IoKind.
  return "unknown";
}

}  // namespace brisvane
