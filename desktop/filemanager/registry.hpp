// A per-user key store with the semantics the menu's layout is written in:
// keys named by "\"-separated paths, each holding named string values (the
// empty name is the key's default value) and subkeys. It lives in a folder
// of its own, one directory per key, so the layout can be read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/io_error.hpp"

namespace brisvane::desktop::filemanager {

class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Creates the key and every missing key above it; an existing key is kept.
  Status create_key(std::string_view key);
  // Sets a value of an existing key; NotFound when the key does not exist.
  Status set_value(std::string_view key, std::string_view name, std::string_view value);
  // Nothing when the key or the value does not exist.
  std::optional<std::string> query_value(std::string_view key, std::string_view name) const;
  // Removes the key with everything below it; NotFound when it does not exist.
  Status delete_tree(std::string_view key);
  bool key_exists(std::string_view key) const;
  // Names of the direct subkeys, sorted.
  std::vector<std::string> subkeys(std::string_view key) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path key_dir(std::string_view key) const;
  std::filesystem::path root_;
};

}  // namespace brisvane::desktop::filemanager
