// Quoting for Exec lines, key file values and shell scripts.
#include "app/fill.hpp"
#include "filemanager/desktop_entry.hpp"


namespace brisvane::desktop {

namespace {

// Characters that force an Exec argument into double quotes: white space, both quote marks, the
// backslash and shell-like operators and wildcards.
bool reserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> exec_argument(std::string_view arg) {
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    // Any byte below 0x20, and DEL, is refused outright, as neither quoting nor escaping can carry
    // it; the message quotes at most the first 200 bytes of the argument.
    if (u < 0x20 || u == 0x7f)
      return fail(IoKind::InvalidData,
                  fill("The path contains a control character ({}) and cannot be used in a desktop entry: {}",
                       {std::to_string(static_cast<unsigned>(u)), arg.substr(0, 200)}));
  }
  // An empty argument is quoted too, so it stays a separate "" argument instead of vanishing
  // between spaces.
  bool quote = arg.empty();
  for (char c : arg) quote = quote || reserved(c);
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // Percent doubling applies inside and outside quotes, so the launcher never reads part of a
    // path as a field code such as %f.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> exec_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    Result<std::string> q = exec_argument(a);
    if (!q) return std::unexpected(q.error());
    if (!line.empty()) line += ' ';
    line += *q;
  }
  return line;
}

std::string key_file_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only a space at index 0 becomes \s; inner spaces are kept as they are.
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so each one closes the quote, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace brisvane::desktop
