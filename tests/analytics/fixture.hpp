// A usage-data object on a temporary folder with a wall clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "analytics/analytics.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::testing {

inline DeviceFacts test_facts() {
  return DeviceFacts{"linux", "1.0.0", "Debian GNULinux 12 (bookworm)", "Test Box"};
}

struct AnalyticsFixture {
  TempDir dir;
  std::shared_ptr<std::atomic<std::uint64_t>> wall =
      std::make_shared<std::atomic<std::uint64_t>>(1700000000000);
  std::shared_ptr<Analytics> analytics;

  AnalyticsFixture() { reopen(); }

  // A fresh object on the same folder, as after a restart.
  void reopen() {
    auto w = wall;
    analytics = Analytics::open(dir.path(), test_facts(), [w] { return w->load(); });
  }
  std::filesystem::path file() const { return dir / "analytics.json"; }
  Stored stored() { return analytics->lock()->stored; }
  Stored on_disk() const { return load_stored(file()); }
  void advance_ms(std::uint64_t ms) { *wall += ms; }
};

}  // namespace brisvane::testing
