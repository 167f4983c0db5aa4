// The newest time stamp of the relay hellos accepted from each device, kept
// in the data folder so that a restart does not open a window in which the
// relay service could replay a hello it carried minutes ago, for example to
// pair again a device that was just forgotten.
//
// A hello is taken only while its time stamp lies within the freshness
// window of our clock, so an entry older than that window can never refuse
// anything: such entries are dropped on load and on save.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/clock.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

inline constexpr std::string_view kHelloStoreFile = "relay-hellos.json";
// More devices than a group can hold; past it the oldest entries go first.
inline constexpr std::size_t kHelloStoreCap = 256;

// The engine's store is written at most once per this gap while hellos
// keep coming (save_relay_hellos in engine/state.hpp).
inline constexpr auto kHelloStoreWriteGap = std::chrono::seconds(1);

using HelloStoreWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

struct HelloStore {
  std::filesystem::path path;
  // Lower-case device id -> newest accepted time stamp (ms since the epoch).
  std::unordered_map<std::string, std::uint64_t> newest;
  // Changes made in memory, and how many of them the file holds: while they
  // differ the file is behind (a write held back, or one that failed).
  std::uint64_t changes = 0;
  std::uint64_t written = 0;
  // When the last write of the file started.
  std::optional<MonoTime> last_write;
  // Writes the file (write_file_atomic when unset; tests hold or fail it).
  HelloStoreWriter write;
  // Held from a write's snapshot to the write's end, so that the file is
  // written in the order the snapshots were taken. Not an engine lock: it is
  // waited for with no engine lock held.
  std::shared_ptr<std::mutex> write_order = std::make_shared<std::mutex>();
};

// The store of `data_dir`; a missing or unreadable file gives an empty one.
HelloStore load_hello_store(const std::filesystem::path& data_dir, std::uint64_t now_ms);

std::optional<std::uint64_t> hello_store_newest(const HelloStore& store, std::string_view id);

// Records `ts` for `id` when it is newer than the entry there and drops what
// can no longer refuse anything at `now_ms` (when given). Memory only: the
// file is behind until the next write.
void hello_store_note(HelloStore& store, std::string_view id, std::uint64_t ts,
                      std::optional<std::uint64_t> now_ms);

// Writes `text` to the store's file through `writer` (write_file_atomic
// when unset).
Status hello_store_write_file(const std::filesystem::path& path, const HelloStoreWriter& writer,
                              std::string_view text);

// The file's text and its reading; nothing on any fault.
std::string serialize_hello_store(const HelloStore& store);
std::optional<std::unordered_map<std::string, std::uint64_t>> parse_hello_store(std::string_view text);

}  // namespace brisvane
