// The bodies of the page's commands, one group per file, and the small text
// rules they share. The dispatcher has read every argument before a body
// runs, so bodies take the values as the table's row declares them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/page_channel.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

inline constexpr std::string_view kEmptyNameText = "The name cannot be empty.";
inline constexpr std::string_view kRemoteNeedsLongKeyText =
    "Remote needs a longer sync key. Make a long key first.";
inline constexpr std::string_view kIpv4FormatText = "Enter an IPv4 address like 192.168.1.20.";
inline constexpr std::string_view kSetKeyFirstText = "Set a sync key first.";
inline constexpr std::string_view kFirewallNotAddedText = "The firewall rule was not added.";
inline constexpr std::size_t kDeviceNameMaxChars = 60;

// The device name as it is stored: control characters (U+0000-U+001F,
// U+007F-U+009F) dropped, the first 60 characters of the rest kept, then
// white space trimmed at both ends. Ill-formed UTF-8 is replaced first.
std::string clean_device_name(std::string_view typed);

// "No Brisvane with your sync key answered at {}."
std::string address_not_found_text(std::string_view address);

// Refusal of a path that is not valid UTF-8: a path that cannot travel as
// text without becoming another path.
std::string not_utf8_path_text(std::string_view what);

// The offered entry for `path`: where it leads now, links followed.
OfferedPath offered_path(std::string_view path);

// Remembers paths the person offered (picked, dropped or staged from the
// command line) as ones the page may send, each with where it leads now.
void offer_paths(App& app, const std::vector<std::string>& paths);

// Checks `path` against `offered`: it must be one of them or lie inside an
// offered folder, compared after "." and ".." are resolved in both, and it
// must also lead now (links followed) to the place its offered entry led to
// when offered, or inside it. Gives that place, which the send hands on so
// that what it opens later stays within it; else the refusal:
// not_offered_path_text, leads_elsewhere_text for an offered path that now
// leads outside that place, unreadable_path_text for one whose place cannot
// be found out. Costs lookups in proportion to the path's depth, whatever
// the number of offered paths.
std::expected<std::string, std::string> check_offered_path(const OfferedPaths& offered,
                                                           const std::filesystem::path& path);

// Refusal of a path that the person never offered.
std::string not_offered_path_text(std::string_view path);
// Refusal of an offered path that leads elsewhere now (a link re-pointed,
// or the offered item replaced by a link, since it was offered).
std::string leads_elsewhere_text(std::string_view path);
// Refusal of a path whose place cannot be found out now (a folder on the
// way that may not be searched, or a loop of links).
std::string unreadable_path_text(std::string_view path);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Options.
CommandAnswer cmd_change(App& app, const Json& args);
// Keys and devices.
CommandAnswer cmd_new_key(App& app, const Json& args);
CommandAnswer cmd_set_key(App& app, const Json& args);
CommandAnswer cmd_add_address(App& app, const Json& args);
CommandAnswer cmd_forget(App& app, const Json& args);
// Sending and picking.
CommandAnswer cmd_send_files(App& app, const Json& args);
CommandAnswer cmd_pick(App& app, const Json& args);
CommandAnswer cmd_clear_staged(App& app, const Json& args);
// Folders, pages and stored state.
CommandAnswer cmd_choose_download_folder(App& app, const Json& args);
CommandAnswer cmd_open_downloads(App& app, const Json& args);
CommandAnswer cmd_reveal(App& app, const Json& args);
CommandAnswer cmd_fix_firewall(App& app, const Json& args);
CommandAnswer cmd_open_page(App& app, const Json& args);
CommandAnswer cmd_finish_onboarding(App& app, const Json& args);
CommandAnswer cmd_clear_history(App& app, const Json& args);

}  // namespace brisvane::desktop
