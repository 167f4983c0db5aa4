// GtkClipboard driven by main-thread jobs and asynchronous requests.
#include "gtk_access.hpp"

#include "clip.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace brisvane {

namespace {

// True only on the thread that owns the default main context, which is how the code tells the GTK
// main thread apart: reads refuse to run there and writes run inline.
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

std::unexpected<AccessError> failure(AccessFailure kind, std::string detail) {
  return std::unexpected(AccessError{kind, std::move(detail)});
}

// Without a default display there is no clipboard to get; each caller turns the nullptr into
// Unavailable "no display".
GtkClipboard* system_clipboard() {
  if (!gdk_display_get_default()) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// One request from a waiting thread to the main thread.
template <class T>
class Job {
 public:
  // On the main thread: false when the caller has given up already.
  bool start() {
    // The state moves Queued to Started here on the main thread, then to Done or Abandoned.
    // Deciding under the mutex settles the race with wait(): either the job starts first and a
    // time-out blames the owner, or it is abandoned first and its body never runs.
    std::lock_guard lk(m_);
    if (state_ == State::Abandoned) return false;
    state_ = State::Started;
    return true;
  }

  // Any thread; dropped unless the job is started and still awaited.
  void finish(AccessResult<T> result) {
    std::lock_guard lk(m_);
    // A result for an abandoned or already finished job is dropped, so a GTK answer that arrives
    // after the time-out writes nothing.
    if (state_ != State::Started) return;
    result_.emplace(std::move(result));
    state_ = State::Done;
    cv_.notify_all();
  }

  // Main thread, while the job runs: a request of a job that makes several
  // gets the whole time-out for itself. False when the caller gave up.
  bool restart_clock() {
    std::lock_guard lk(m_);
    if (state_ != State::Started) return false;
    // restarted_ wakes the waiter, which clears it and starts a fresh wait of the full time-out.
    restarted_ = true;
    cv_.notify_all();
    return true;
  }

  AccessResult<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    for (;;) {
      // With read_timeout at 10 s, the targets request and the contents request of
      // targets_and_read each get up to 10 s, so up to 20 s in all, because wait_for's clock
      // starts again after a restart.
      if (cv_.wait_for(lk, timeout, [&] { return state_ == State::Done || restarted_; })) {
        if (state_ == State::Done) return std::move(*result_);
        restarted_ = false;
        continue;
      }
      const bool started = state_ == State::Started;
      // Marking Abandoned under the same mutex is what makes start() refuse a still-queued job and
      // finish() drop a late answer.
      state_ = State::Abandoned;
      return failure(AccessFailure::TimedOut, started ? "the clipboard owner did not answer in time"
                                                      : "the main thread did not run the request");
    }
  }

 private:
  enum class State { Queued, Started, Done, Abandoned };
  std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Queued;
  std::optional<AccessResult<T>> result_;
  bool restarted_ = false;
};

// Posts `body` (which gets the clipboard and the job) and waits for its answer.
template <class T, class Body>
AccessResult<T> run_job(const PostToMain& post, std::chrono::milliseconds timeout, Body body) {
  // The job is shared by the waiter, the posted closure and, through the closure, the GTK
  // callback's data, so it outlives a waiter that has already returned on time-out.
  auto job = std::make_shared<Job<T>>();
  post([job, body = std::move(body)]() mutable {
    // A job whose caller has already given up is skipped without touching the clipboard.
    if (!job->start()) return;
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) {
      job->finish(failure(AccessFailure::Unavailable, "no display"));
      return;
    }
    // `body` must arrange a later finish(), normally from a GTK callback; if none comes, the
    // waiter returns TimedOut.
    body(clipboard, job);
  });
  return job->wait(timeout);
}

// --- Reading ------------------------------------------------------------------

using TargetsJob = Job<std::vector<std::string>>;
using ContentsJob = Job<Bytes>;

std::vector<std::string> names_of(GdkAtom* atoms, gint n_atoms) {
  std::vector<std::string> names;
  // A null `atoms` gives an empty list whatever `n_atoms` says.
  for (gint i = 0; atoms && i < n_atoms; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name) names.emplace_back(name);
    g_free(name);
  }
  return names;
}

void targets_received(GtkClipboard*, GdkAtom* atoms, gint n_atoms, gpointer data) {
  // Takes ownership of the heap shared_ptr made in targets(), so this reference to the job is
  // released when the callback returns.
  std::unique_ptr<std::shared_ptr<TargetsJob>> job(static_cast<std::shared_ptr<TargetsJob>*>(data));
  (*job)->finish(names_of(atoms, n_atoms));
}

struct ContentsRequest {
  std::shared_ptr<ContentsJob> job;
  GdkAtom target;
};

// The bytes of an answer to a request for `target`.
AccessResult<Bytes> contents_of(GtkSelectionData* selection, GdkAtom target) {
  const gint length = gtk_selection_data_get_length(selection);
  // A negative length is how GTK reports that no owner supplied data for the request.
  if (length < 0) return failure(AccessFailure::Refused, "the owner gave no data");
  // Some owners answer any target with whatever they hold.
  if (gtk_selection_data_get_data_type(selection) != target) {
    return failure(AccessFailure::Refused, "the owner answered with another type");
  }
  // Nothing larger is ever used: refused before it is copied.
  if (static_cast<std::size_t>(length) > kMaxClipBytes) {
    // `length` is known to be non-negative here, so the cast is exact; the size is passed along in
    // the error.
    return std::unexpected(AccessError{AccessFailure::TooLarge, "the owner's answer is too large",
                                       static_cast<std::size_t>(length)});
  }
  const guchar* bytes = gtk_selection_data_get_data(selection);
  return Bytes(bytes, bytes + length);
}

void contents_received(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  // Takes ownership of the ContentsRequest made in read_target; it is freed when the callback
  // returns.
  std::unique_ptr<ContentsRequest> request(static_cast<ContentsRequest*>(data));
  request->job->finish(contents_of(selection, request->target));
}

// The target list, then at once (still on the main thread) the picked
// target's bytes: one hand-over between threads instead of two.
using FirstJob = Job<TargetsAndFirst>;

// Carries the pick function and the partial result from the targets callback to the contents
// callback; `target` is kept so contents_of can check the answer's type.
struct FirstRequest {
  std::shared_ptr<FirstJob> job;
  PickTarget pick;
  TargetsAndFirst out;
  GdkAtom target = GDK_NONE;
};

void first_contents_received(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<FirstRequest> request(static_cast<FirstRequest*>(data));
  // `bytes` is set even when it holds an error, and targets and picked stay filled, so the caller
  // still learns what was offered and what was chosen.
  request->out.bytes = contents_of(selection, request->target);
  request->job->finish(std::move(request->out));
}

void first_targets_received(GtkClipboard* clipboard, GdkAtom* atoms, gint n_atoms,
                            gpointer data) {
  std::unique_ptr<FirstRequest> request(static_cast<FirstRequest*>(data));
  request->out.targets = names_of(atoms, n_atoms);
  try {
    // `pick` returning nullopt means no target is wanted; the job then finishes with the target
    // list alone.
    request->out.picked = request->pick(request->out.targets);
  } catch (const std::exception&) {
    request->out.picked.reset();  // nothing may leave a GTK callback by exception
  }
  if (!request->out.picked) {
    request->job->finish(std::move(request->out));
    return;
  }
  // Returning here lets the unique_ptr free the request, and no contents request is made.
  if (!request->job->restart_clock()) return;  // nobody waits for the bytes any more
  request->target = gdk_atom_intern(request->out.picked->c_str(), FALSE);
  // Copied first because argument evaluation order is unspecified: request.release() in the same
  // call could run before request->target is read, leaving request null.
  const GdkAtom target = request->target;
  // release() hands the request to first_contents_received, which frees it.
  gtk_clipboard_request_contents(clipboard, target, first_contents_received, request.release());
}

// --- Writing ------------------------------------------------------------------

struct Offer {
  // `png` is used only when `is_text` is false.
  std::string text;  // when `is_text`
  Bytes png;
  bool is_text = true;
};

void offer_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  // GTK calls this each time another program asks for the data; the Offer stays alive until
  // offer_clear.
  const auto* offer = static_cast<const Offer*>(data);
  if (offer->is_text) {
    gtk_selection_data_set_text(selection, offer->text.data(),
                                static_cast<gint>(offer->text.size()));
  } else {
    // Format 8 declares the data as plain bytes; the type matches the single target advertised for
    // images in take_clipboard.
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8,
                           offer->png.data(), static_cast<gint>(offer->png.size()));
  }
}

void offer_clear(GtkClipboard*, gpointer data) {
  // GTK calls this when it lets go of the data, for example when another owner takes the
  // clipboard, freeing the Offer given to gtk_clipboard_set_with_data.
  delete static_cast<Offer*>(data);
}

// On the main thread.
AccessResult<void> take_clipboard(std::unique_ptr<Offer> offer) {
  GtkClipboard* clipboard = system_clipboard();
  if (!clipboard) return failure(AccessFailure::Unavailable, "no display");
  // Text offers advertise GTK's standard text targets; image offers advertise image/png alone,
  // which offer_get answers.
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (offer->is_text) {
    gtk_target_list_add_text_targets(list, 0);
  } else {
    gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, 0);
  }
  gint n_targets = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n_targets);
  gtk_target_list_unref(list);
  // On success the Offer belongs to GTK and is freed by offer_clear.
  Offer* owned = offer.release();
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, n_targets, offer_get, offer_clear, owned);
  // The target table is freed right after the call, whether or not the clipboard was taken.
  gtk_target_table_free(targets, n_targets);
  if (!taken) {
    delete owned;  // GTK keeps no reference when it refuses
    return failure(AccessFailure::Refused, "the clipboard could not be taken");
  }
  // Lets a clipboard manager keep the content after we quit.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

AccessResult<void> write_offer(const PostToMain& post, std::chrono::milliseconds timeout,
                               std::unique_ptr<Offer> offer) {
  // On the main thread a posted job could not run while this thread waits for it, so the clipboard
  // is taken inline.
  if (on_main_thread()) return take_clipboard(std::move(offer));
  auto job = std::make_shared<Job<void>>();
  // Converted to shared_ptr because a std::function must be copyable, which a lambda holding a
  // unique_ptr is not.
  std::shared_ptr<Offer> shared(offer.release());
  post([job, shared] {
    if (!job->start()) return;
    // If the job was abandoned, the Offer is simply freed along with the closure.
    job->finish(take_clipboard(std::make_unique<Offer>(std::move(*shared))));
  });
  return job->wait(timeout);
}

}  // namespace

// --- Owner changes --------------------------------------------------------------

struct GtkClipboardAccess::Subscriber {
  // Guards on_change, which is written on any thread and read by owner_changed on the main thread.
  std::mutex mutex;
  std::function<void()> on_change;
  // Makes sure a repeated subscribe does not connect the handler twice.
  bool connected = false;  // main thread only
};

namespace {

void owner_changed(GtkClipboard*, GdkEvent*, gpointer data) {
  // The heap shared_ptr given at connect time keeps the Subscriber alive for as long as the signal
  // stays connected, even after GtkClipboardAccess is destroyed.
  auto& subscriber = *static_cast<std::shared_ptr<GtkClipboardAccess::Subscriber>*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lk(subscriber->mutex);
    // Copied under the lock and called outside it, so on_change may itself call
    // subscribe_owner_change, which takes the same mutex, without deadlocking.
    fn = subscriber->on_change;
  }
  if (fn) fn();
}

void drop_subscriber(gpointer data, GClosure*) {
  // Destroy notify for the handler's data: frees the shared_ptr when the signal handler is
  // disconnected.
  delete static_cast<std::shared_ptr<GtkClipboardAccess::Subscriber>*>(data);
}

}  // namespace

// subscriber_ exists from construction, so the destructor and subscribe_owner_change never see it
// null.
GtkClipboardAccess::GtkClipboardAccess(PostToMain post, GtkClipboardOptions options)
    : post_(std::move(post)), options_(options), subscriber_(std::make_shared<Subscriber>()) {}

GtkClipboardAccess::~GtkClipboardAccess() {
  // The signal handler may outlive this object; it then calls nothing.
  std::lock_guard lk(subscriber_->mutex);
  subscriber_->on_change = nullptr;
}

AccessResult<std::vector<std::string>> GtkClipboardAccess::targets() {
  // A read here would wait for callbacks that only this thread's main loop could run.
  if (on_main_thread()) return failure(AccessFailure::Unavailable, "read on the main thread");
  return run_job<std::vector<std::string>>(
      post_, options_.read_timeout, [](GtkClipboard* clipboard, std::shared_ptr<TargetsJob> job) {
        // The heap shared_ptr is freed by targets_received.
        gtk_clipboard_request_targets(clipboard, targets_received,
                                      new std::shared_ptr<TargetsJob>(std::move(job)));
      });
}

AccessResult<Bytes> GtkClipboardAccess::read_target(std::string_view target) {
  if (on_main_thread()) return failure(AccessFailure::Unavailable, "read on the main thread");
  return run_job<Bytes>(
      post_, options_.read_timeout,
      [name = std::string(target)](GtkClipboard* clipboard, std::shared_ptr<ContentsJob> job) {
        // FALSE makes GTK create the atom if the name is not yet known.
        GdkAtom atom = gdk_atom_intern(name.c_str(), FALSE);
        gtk_clipboard_request_contents(clipboard, atom, contents_received,
                                       new ContentsRequest{std::move(job), atom});
      });
}

AccessResult<TargetsAndFirst> GtkClipboardAccess::targets_and_read(const PickTarget& pick) {
  if (on_main_thread()) return failure(AccessFailure::Unavailable, "read on the main thread");
  return run_job<TargetsAndFirst>(
      post_, options_.read_timeout, [pick](GtkClipboard* clipboard, std::shared_ptr<FirstJob> job) {
        gtk_clipboard_request_targets(clipboard, first_targets_received,
                                      new FirstRequest{std::move(job), pick, {}, GDK_NONE});
      });
}

AccessResult<void> GtkClipboardAccess::write_text(std::string_view utf8) {
  auto offer = std::make_unique<Offer>();
  // The view's text is copied, since GTK may ask for it long after the caller's buffer is gone.
  offer->text.assign(utf8);
  return write_offer(post_, options_.write_timeout, std::move(offer));
}

AccessResult<void> GtkClipboardAccess::write_png(Bytes png) {
  auto offer = std::make_unique<Offer>();
  offer->is_text = false;
  offer->png = std::move(png);
  return write_offer(post_, options_.write_timeout, std::move(offer));
}

void GtkClipboardAccess::subscribe_owner_change(std::function<void()> on_change) {
  {
    std::lock_guard lk(subscriber_->mutex);
    // A later subscribe replaces the callback; the existing connection keeps serving the new one.
    subscriber_->on_change = std::move(on_change);
  }
  // `connected` is read and written only inside this lambda, which runs on the main thread, so it
  // needs no lock.
  auto connect = [subscriber = subscriber_] {
    if (subscriber->connected) return;
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return;
    subscriber->connected = true;
    g_signal_connect_data(clipboard, "owner-change", G_CALLBACK(owner_changed),
                          new std::shared_ptr<Subscriber>(subscriber), drop_subscriber,
                          GConnectFlags{});
  };
  if (on_main_thread()) {
    connect();
  } else {
    // Once posted, the connection happens later; owner changes before it runs are not reported.
    post_(connect);
  }
}

void store_clipboard_for_manager() {
  // With no display this does nothing.
  if (GtkClipboard* clipboard = system_clipboard()) gtk_clipboard_store(clipboard);
}

}  // namespace brisvane
