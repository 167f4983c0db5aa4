// Pairing from the page: new keys, saving a key, adding a device by its
// address, forgetting a device.
#include <string>

#include "app/commands.hpp"
#include "app/fill.hpp"
#include "analytics/contract.hpp"
#include "lib/keys.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop {

std::string address_not_found_text(std::string_view address) {
  return fill("No Brisvane with your sync key answered at {}.", {address});
}

// Both "new_key" and "new_long_key" reach this, and it always answers with a long key.
CommandAnswer cmd_new_key(App&, const Json&) {
  return OrderedJson(generate_long_sync_key());
}

// set_key_blocking waits for the engine, which is why its row runs on the pool. The hook only
// passes feature names to analytics.
CommandAnswer cmd_set_key(App& app, const Json& args) {
  KeyChangeHooks hooks;
  hooks.feature_used = [&app](std::string_view feature) { app.analytics->feature_used(feature); };
  TextResult set = set_key_blocking(*app.engine, args.at("key").get<std::string>(), hooks);
  if (!set) return std::unexpected(set.error());
  return OrderedJson(nullptr);
}

CommandAnswer cmd_add_address(App& app, const Json& args) {
  const std::string typed = args.at("address").get<std::string>();
  const std::string_view trimmed = trim_white_space(typed);
  // The longest dotted form is 15 characters; anything longer is refused
  // before it is parsed.
  std::optional<Ipv4> address = trimmed.size() <= 15 ? parse_ipv4(trimmed) : std::nullopt;
  // Checks run in order: format, then sync key, then probe. So a malformed address gets the format
  // text even when no key is set.
  if (!address) return std::unexpected(std::string(kIpv4FormatText));
  if (!has_sync_key(*app.engine)) return std::unexpected(std::string(kSetKeyFirstText));
  // The refusal shows the address as format_ipv4 writes the parsed value, not the typed text with
  // its surrounding white space.
  if (!app.seams.probe_address(*app.engine, *address))
    return std::unexpected(address_not_found_text(format_ipv4(*address)));
  app.analytics->feature_used(usage::kFeatureDeviceAddedByIp);
  return OrderedJson(nullptr);
}

// Analytics records the attempt before the result is checked, so failed forgets are counted too.
CommandAnswer cmd_forget(App& app, const Json& args) {
  TextResult forgotten = forget_device(*app.engine, args.at("id").get<std::string>());
  app.analytics->feature_used(usage::kFeatureDeviceForgotten);
  if (!forgotten) return std::unexpected(forgotten.error());
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
