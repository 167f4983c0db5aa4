// Test helper: asks every top-level window titled argv[1] to close, as a
// window manager does when the user clicks the close button
// (WM_DELETE_WINDOW). Prints how many windows were asked; exits 1 if none.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

namespace {

// Windows come and go while the tree is walked (menus, tooltips, the tray's
// own windows): one that vanished between listing and reading is skipped,
// instead of Xlib's default handler ending the program. Any other error
// fails the run.
bool other_error = false;

int skip_vanished_windows(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  std::fprintf(stderr, "X error %d (request %d)\n", error->error_code, error->request_code);
  other_error = true;
  return 0;
}

int ask_to_close(Display* display, Window window, const char* title, Atom protocols, Atom delete_window) {
  int asked = 0;
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    if (std::strcmp(name, title) == 0) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, window, False, NoEventMask, &event);
      asked = 1;
    }
    XFree(name);
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) asked += ask_to_close(display, children[i], title, protocols, delete_window);
    if (children) XFree(children);
  }
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TITLE\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(skip_vanished_windows);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  int asked = ask_to_close(display, DefaultRootWindow(display), argv[1], protocols, delete_window);
  XSync(display, False);
  XCloseDisplay(display);
  std::printf("%d\n", asked);
  if (other_error) return 2;
  return asked > 0 ? 0 : 1;
}
