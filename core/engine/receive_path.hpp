// The receive path shared by every route: once a stream's header was read
// and accepted, decrypt the body while checking the tag and, only when the
// tag matched, make the content real. A clip is collected in memory and
// handed over as ClipReceived; a file is written to a temporary file in the
// download folder (unnamed where the file system allows it), synced, given a
// free final name below the subfolder the sender named (created only now,
// reached by descriptors), its folders synced, and announced as
// FileReceived. Nothing of a stream whose tag did not match, or that failed
// half-way, survives, even when an event callback throws. Once the content
// is delivered, its IV is committed to the replay store and an event
// callback that throws is logged and changes nothing: the receive counts as
// delivered. A file is committed as soon as it has its name, before the
// program's handlers run; a clip once its ClipReceived handler returned or
// threw (a clip whose handler threw is not handed over again). A crash
// between the delivery and the commit's write leaves the stream unknown to
// the store, so a stream announced again after a restart may be delivered
// again: across a crash, delivery is at least once.
#pragma once

#include <cstddef>
#include <string>

#include "engine/events.hpp"
#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/keys.hpp"

namespace brisvane {

struct Engine;
struct Header;

// The name a receive is shown with: the paired device's name when the
// header's `from` is a paired id, else the header's `fromName` cleaned
// (valid UTF-8, no control characters, at most 256 bytes).
std::string sender_display_name(const Engine& engine, const Header& header);

// Reads the rest of the stream from `source` (the body and the tag) and
// delivers it. The caller has passed the stream's IV through the replay
// check. True: the tag matched, the content was delivered (the clip was
// handed to the event callback, or the file has its final name) and the IV
// was committed, whether or not the callbacks that followed threw. False:
// the tag did not match; nothing was kept and the IV is still in flight. An
// error: nothing was kept either, the IV is still in flight. An exception
// (an event callback failing while a file is being written) leaves nothing
// kept too; the caller gives the IV back on every way out but true (giving
// back an IV already committed changes nothing).
// A file whose size, with the sizes of the file receives in flight, would
// leave less than the margin free in the download folder is refused before
// anything is written; its size stays reserved until it ends.
Result<bool> receive_transfer_body(Engine& engine, const Keys& keys, const Header& header,
                                   ByteSpan header_bytes, ByteSource& source, Route route);

}  // namespace brisvane
