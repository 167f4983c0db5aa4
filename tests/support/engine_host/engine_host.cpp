// brisvane-engine-host: runs one engine the way the program does (data
// directory from locate_data_dir, ports from BRISVANE_PORT_BASE) and talks
// JSON lines. See tests/support/README.md for the commands.
#include "engine_host.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <type_traits>

#include "engine/api.hpp"
#include "base64.hpp"
#include "history.hpp"
#include "lib/crypto.hpp"
#include "lib/hex.hpp"
#include "paths.hpp"
#include "settings.hpp"

namespace brisvane::engine_host {

namespace {

// What the settings answer shows in place of a sync key.
constexpr std::string_view kHiddenSyncKey = "(hidden)";

// Clips up to this size are printed with their bytes. A larger line could
// fill the output pipe while a test waits on another host, and the event is
// printed on the receiving thread, so the engine would stall before it
// answers the sender.
constexpr std::size_t kClipBytesPrintLimit = 16 * 1024;

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

OrderedJson event_json(const EngineEvent& event) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        OrderedJson j;
        if constexpr (std::is_same_v<T, events::Transfer>) {
          j["event"] = "Transfer";
          j["kind"] = e.kind;
          j["direction"] = e.direction;
          j["route"] = e.route;
          j["bytes"] = e.bytes;
          j["ok"] = e.ok;
        } else if constexpr (std::is_same_v<T, events::PeersChanged>) {
          j["event"] = "PeersChanged";
        } else if constexpr (std::is_same_v<T, events::History>) {
          j["event"] = "History";
          j["entry"] = entry_json(e.entry);
        } else if constexpr (std::is_same_v<T, events::Progress>) {
          j["event"] = "Progress";
          j["label"] = e.label;
          j["done"] = e.done;
          j["total"] = e.total;
          j["finished"] = e.finished;
        } else if constexpr (std::is_same_v<T, events::ClipReceived>) {
          j["event"] = "ClipReceived";
          j["from"] = e.from;
          j["mime"] = e.mime;
          // Size and hash always; the bytes themselves only for small clips.
          j["size"] = e.data.size();
          j["sha256"] = hex_lower(sha256(e.data));
          if (e.data.size() <= kClipBytesPrintLimit) j["data_base64"] = base64_encode(e.data.data(), e.data.size());
        } else if constexpr (std::is_same_v<T, events::FileReceived>) {
          j["event"] = "FileReceived";
          j["from"] = e.from;
          j["path"] = e.path;
        }
        return j;
      },
      event);
}

[[noreturn]] void finish(int code) {
  {
    std::lock_guard lk(output_mutex());
    std::fflush(stdout);
  }
  // The engine's threads run for ever; leave without tearing anything down.
  std::_Exit(code);
}

OrderedJson peer_view_json(const PeerView& v) {
  OrderedJson j;
  j["id"] = v.id;
  j["name"] = v.name;
  j["platform"] = v.platform;
  j["ip"] = v.ip;
  j["online"] = v.online;
  return j;
}

// --- The engine's own operations -------------------------------------------

const RegisterCommand kSetKey("set_key", [](HostContext& host, const Json& cmd) {
  auto key = text_member(cmd, "key");
  if (!key) return answer_error("\"key\" must be a text");
  if (auto r = set_key_blocking(*host.engine, *key); !r) return answer_error(r.error());
  return answer_ok();
});

const RegisterCommand kPeers("peers", [](HostContext& host, const Json&) {
  OrderedJson list = OrderedJson::array();
  for (const PeerView& v : peers_snapshot(*host.engine)) list.push_back(peer_view_json(v));
  OrderedJson fields;
  fields["peers"] = std::move(list);
  return answer_ok(std::move(fields));
});

const RegisterCommand kProbe("probe", [](HostContext& host, const Json& cmd) {
  auto text = text_member(cmd, "address");
  if (!text) return answer_error("\"address\" must be a text");
  auto address = parse_ipv4(*text);
  if (!address) return answer_error("not an IPv4 address: " + *text);
  OrderedJson fields;
  fields["found"] = add_address_probe(*host.engine, *address);
  return answer_ok(std::move(fields));
});

const RegisterCommand kForget("forget", [](HostContext& host, const Json& cmd) {
  auto id = text_member(cmd, "id");
  if (!id) return answer_error("\"id\" must be a text");
  forget_device(*host.engine, *id);
  return answer_ok();
});

const RegisterCommand kHistory("history", [](HostContext& host, const Json&) {
  OrderedJson list = OrderedJson::array();
  for (const Entry& e : history_snapshot(*host.engine)) list.push_back(entry_json(e));
  OrderedJson fields;
  fields["entries"] = std::move(list);
  return answer_ok(std::move(fields));
});

const RegisterCommand kSettings("settings", [](HostContext& host, const Json&) {
  OrderedJson fields;
  // The record as settings.json would hold it, but for the sync key: test
  // output is kept and shared, and no key belongs there.
  Settings settings = settings_snapshot(*host.engine);
  if (!settings.sync_key.empty()) settings.sync_key = std::string(kHiddenSyncKey);
  fields["settings"] = OrderedJson::parse(serialize_settings(settings));
  return answer_ok(std::move(fields));
});

void run_command_line(HostContext& host, const std::string& line) {
  OrderedJson out;
  auto parsed = parse_json_strict(line);
  std::string name;
  if (parsed && parsed->is_object()) {
    if (auto n = text_member(*parsed, "cmd")) name = *n;
  }
  out["cmd"] = name;
  if (name == "quit") {
    out["ok"] = true;
    print_line(out);
    finish(0);
  }
  Answer answer;
  if (!parsed || !parsed->is_object()) {
    answer = answer_error("not a JSON object");
  } else if (auto it = command_table().find(name); it == command_table().end()) {
    answer = answer_error("unknown command: " + name);
  } else {
    answer = it->second(host, *parsed);
  }
  out["ok"] = answer.ok;
  if (!answer.ok) out["error"] = answer.error;
  for (auto& [k, v] : answer.fields.items()) out[k] = v;
  print_line(out);
}

}  // namespace

Answer answer_ok(OrderedJson fields) { return Answer{true, {}, std::move(fields)}; }
Answer answer_error(std::string text) { return Answer{false, std::move(text), OrderedJson::object()}; }

std::map<std::string, CommandHandler, std::less<>>& command_table() {
  static std::map<std::string, CommandHandler, std::less<>> table;
  return table;
}

RegisterCommand::RegisterCommand(std::string name, CommandHandler handler) {
  command_table().emplace(std::move(name), std::move(handler));
}

void print_line(const OrderedJson& line) {
  std::string text = dump_json(line);
  text.push_back('\n');
  std::lock_guard lk(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> text_member(const Json& command, std::string_view key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int run() {
  // The engine broadcasts: only ever inside a network namespace of the tests.
  const char* isolated = std::getenv("BRISVANE_IN_NETNS");
  if (isolated == nullptr || std::string_view(isolated) != "1") {
    OrderedJson j;
    j["event"] = "start_failed";
    j["error"] = "refusing to run outside an isolated network namespace (BRISVANE_IN_NETNS=1)";
    print_line(j);
    return 2;
  }

  // A reader that went away must not kill the host in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);

  HostContext host;
  host.engine = engine_new(locate_data_dir(), [](EngineEvent event) { print_line(event_json(event)); });
  if (auto started = start_engine(host.engine); !started) {
    OrderedJson j;
    j["event"] = "start_failed";
    j["error"] = started.error().text;
    print_line(j);
    return 1;
  }
  if (auto relay = start_relay_for_tests(host.engine); !relay) {
    OrderedJson j;
    j["event"] = "start_failed";
    j["error"] = relay.error().text;
    print_line(j);
    return 1;
  }
  OrderedJson ready;
  ready["event"] = "ready";
  ready["device_id"] = settings_snapshot(*host.engine).device_id;
  ready["tcp_port"] = engine_tcp_port(*host.engine);
  print_line(ready);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    run_command_line(host, line);
  }
  return 0;  // standard input closed: as "quit"
}

}  // namespace brisvane::engine_host

int main() { brisvane::engine_host::finish(brisvane::engine_host::run()); }
