// The relay in the engine host: started as the program starts it, but
// pointed at a stand-in service through test-only environment variables
// (the program itself never reads them):
//   BRISVANE_TEST_RELAY_URL   the service's base address (http on loopback,
//                             or https)
//   BRISVANE_TEST_RELAY_CA    a PEM file of trusted certificates
//   BRISVANE_TEST_TIME_SCALE  a factor for every relay timing rule (0.02
//                             turns the 200-second silence limit into 4 s)
// and the commands that tests ask about it.
#include <cstdlib>
#include <string>

#include "engine_host.hpp"
#include "relay/relay.hpp"

namespace brisvane::engine_host {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

const RegisterCommand kRelayStatus("relay_status", [](HostContext& host, const Json&) {
  OrderedJson fields;
  fields["status"] = relay_status(*host.engine);
  return answer_ok(std::move(fields));
});

const RegisterCommand kSetRemote("set_remote", [](HostContext& host, const Json& cmd) {
  auto it = cmd.find("on");
  if (it == cmd.end() || !it->is_boolean()) return answer_error("\"on\" must be true or false");
  const bool on = it->get<bool>();
  if (auto r = update_settings(*host.engine, [on](Settings& s) { s.use_remote = on; }); !r)
    return answer_error(r.error());
  return answer_ok();
});

}  // namespace

Status start_relay_for_tests(const std::shared_ptr<Engine>& engine) {
  RelayOptions options;
  options.base_url = env_text("BRISVANE_TEST_RELAY_URL");
  if (auto ca = env_text("BRISVANE_TEST_RELAY_CA")) options.ca_file = *ca;
  if (auto scale = env_text("BRISVANE_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double factor = std::strtod(scale->c_str(), &end);
    if (end == scale->c_str() || *end != '\0' || !(factor > 0 && factor <= 1))
      return fail(IoKind::InvalidData, "BRISVANE_TEST_TIME_SCALE must be a number above 0 and at most 1");
    options.timings = RelayTimings{}.scaled(factor);
  }
  return start_relay(engine, std::move(options));
}

}  // namespace brisvane::engine_host
