// The key store as a folder tree: a key is a directory "k<name>", a value a
// file "v<name>", names percent-encoded so any text is a valid file name.
#include "app/fill.hpp"
#include "filemanager/registry.hpp"

#include <algorithm>
#include <charconv>

#include "lib/file_read.hpp"
#include "paths.hpp"

namespace brisvane::desktop::filemanager {

namespace fs = std::filesystem;

namespace {

std::string hex_byte(unsigned char u) {
  const char* digits = "0123456789ABCDEF";
  // Example: '*' is 0x2A, so the high nibble 2 and the low nibble 10 give "%2A".
  return {'%', digits[u >> 4], digits[u & 15]};
}

std::string encode(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Only letters, digits, '.', '-', '_' and space pass through. '%' itself becomes "%25", so
    // decode restores exactly what encode wrote, and no '/' or '\' reaches a file name.
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '-' ||
        u == '_' || u == ' ')
      out += c;
    else
      out += hex_byte(u);
  }
  return out;
}

std::string decode(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned value = 0;
    // The check i + 2 < size makes sure two characters follow, and both must parse as hex; any
    // other '%' is kept as a literal character.
    if (name[i] == '%' && i + 2 < name.size() &&
        std::from_chars(name.data() + i + 1, name.data() + i + 3, value, 16).ptr == name.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are skipped, so doubled, leading or trailing backslashes add no level, and an
  // empty key is the root folder itself.
  while (start <= key.size()) {
    std::size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) parts.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

fs::path KeyStore::key_dir(std::string_view key) const {
  fs::path dir = root_;
  // Every part gets the "k" prefix, which keeps key folders apart from the "v" value files in the
  // same folder.
  for (const std::string& part : split_key(key)) dir /= "k" + encode(part);
  return dir;
}

Status KeyStore::create_key(std::string_view key) {
  std::error_code ec;
  fs::create_directories(key_dir(key), ec);
  if (ec) return std::unexpected(os_error(ec.value(), "cannot create the key"));
  return {};
}

Status KeyStore::set_value(std::string_view key, std::string_view name, std::string_view value) {
  fs::path dir = key_dir(key);
  // A value needs its key folder to exist already; nothing is created here.
  if (!fs::is_directory(dir)) return fail(IoKind::NotFound, fill("The key {} does not exist.", {key}));
  return write_file_atomic(dir / ("v" + encode(name)), value);
}

std::optional<std::string> KeyStore::query_value(std::string_view key, std::string_view name) const {
  Result<std::string> text = read_whole_file(key_dir(key) / ("v" + encode(name)));
  // Any read failure, including a value that is missing, reads as no value.
  if (!text) return std::nullopt;
  return *text;
}

Status KeyStore::delete_tree(std::string_view key) {
  fs::path dir = key_dir(key);
  // Deleting a key that is absent reports NotFound, which write_menu_keys ignores.
  if (!fs::is_directory(dir)) return fail(IoKind::NotFound, fill("The key {} does not exist.", {key}));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "cannot delete the key"));
  return {};
}

bool KeyStore::key_exists(std::string_view key) const { return fs::is_directory(key_dir(key)); }

std::vector<std::string> KeyStore::subkeys(std::string_view key) const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload, a folder that is missing or cannot be read gives an empty list;
  // value files, which lack the "k" prefix, are skipped.
  for (const fs::directory_entry& e : fs::directory_iterator(key_dir(key), ec)) {
    std::string n = e.path().filename().string();
    if (e.is_directory() && n.starts_with("k")) out.push_back(decode(std::string_view(n).substr(1)));
  }
  // Directory order is unspecified, so the decoded names are sorted to give a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brisvane::desktop::filemanager
