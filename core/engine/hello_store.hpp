// The newest time stamp of the relay hellos accepted from each device, kept
// in the data folder so that a restart does not open a window in which the
// relay service could replay a hello it carried minutes ago, for example to
// pair again a device that was just forgotten.
//
// A hello is taken only while its time stamp lies within the freshness
// window of our clock, so an entry older than that window can never refuse
// anything: such entries are dropped on load and on save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/io_error.hpp"

namespace brisvane {

inline constexpr std::string_view kHelloStoreFile = "relay-hellos.json";
// More devices than a group can hold; past it the oldest entries go first.
inline constexpr std::size_t kHelloStoreCap = 256;

struct HelloStore {
  std::filesystem::path path;
  // Lower-case device id -> newest accepted time stamp (ms since the epoch).
  std::unordered_map<std::string, std::uint64_t> newest;
};

// The store of `data_dir`; a missing or unreadable file gives an empty one.
HelloStore load_hello_store(const std::filesystem::path& data_dir, std::uint64_t now_ms);

std::optional<std::uint64_t> hello_store_newest(const HelloStore& store, std::string_view id);

// Records `ts` for `id` when it is newer than the entry there, drops what
// can no longer refuse anything at `now_ms` (when given) and writes the file
// atomically. Gives an error only when the write failed (memory keeps the
// change).
Status hello_store_record(HelloStore& store, std::string_view id, std::uint64_t ts,
                          std::optional<std::uint64_t> now_ms);

// The file's text and its reading; nothing on any fault.
std::string serialize_hello_store(const HelloStore& store);
std::optional<std::unordered_map<std::string, std::uint64_t>> parse_hello_store(std::string_view text);

}  // namespace brisvane
