// grab_window: a picture of another program's window on an X server, for the
// screenshot scripts and the start-up tests under Xvfb.
//
//   grab_window TITLE-PREFIX PICTURE.png [WAIT-MS]
//
// Waits (at most 30 s) for a top-level window whose title starts with
// TITLE-PREFIX, lets it paint for WAIT-MS (default 400), saves its picture,
// prints "saved PICTURE WxH title: TITLE", then presses Escape in it as a
// user would (again while the window stays, for at most 10 s). Exit status 0 when the picture was saved.
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr uint8_t kEscapeKeycode = 9;  // Escape in the X server's usual keymap

std::string WindowTitle(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netWmName, xcb_atom_t utf8) {
  auto cookie = xcb_get_property(c, 0, w, netWmName, utf8, 0, 1024);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  std::string title;
  if (reply) {
    title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<size_t>(xcb_get_property_value_length(reply)));
    free(reply);
  }
  return title;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

bool IsMapped(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  free(attributes);
  return mapped;
}

// A mapped child of the root whose title starts with `prefix`, or 0.
xcb_window_t FindWindow(xcb_connection_t* c, xcb_window_t root, const std::string& prefix, std::string& title) {
  const xcb_atom_t netWmName = Atom(c, "_NET_WM_NAME"), utf8 = Atom(c, "UTF8_STRING");
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    if (!IsMapped(c, children[i])) continue;
    const std::string t = WindowTitle(c, children[i], netWmName, utf8);
    if (t.compare(0, prefix.size(), prefix) == 0) {
      found = children[i];
      title = t;
    }
  }
  free(tree);
  return found;
}

void SendKey(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, uint8_t type) {
  xcb_key_press_event_t event{};
  event.response_type = type;
  event.detail = kEscapeKeycode;
  event.root = root;
  event.event = w;
  event.child = XCB_NONE;
  event.same_screen = 1;
  event.time = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, w, type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                 reinterpret_cast<const char*>(&event));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: grab_window TITLE-PREFIX PICTURE.png [WAIT-MS]\n");
    return 64;
  }
  const std::string prefix = argv[1];
  const QString picture = QString::fromLocal8Bit(argv[2]);
  const int waitMs = argc > 3 ? std::atoi(argv[3]) : 400;
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "grab_window: no X server\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::string title;
  xcb_window_t w = 0;
  for (int i = 0; i < 600 && !w; ++i) {
    w = FindWindow(c, root, prefix, title);
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!w) {
    std::fprintf(stderr, "grab_window: no window titled '%s...'\n", prefix.c_str());
    xcb_disconnect(c);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(w);
  const bool saved = !shot.isNull() && shot.save(picture, "PNG");
  std::printf("%s %s %dx%d title: %s\n", saved ? "saved" : "could not save", argv[2], shot.width(), shot.height(),
              title.c_str());
  std::fflush(stdout);
  // The keyboard focus to the window, as a window manager gives it to the
  // window the user clicked, then the key; again while the window stays (a
  // busy program may not have taken the focus yet), for at most 10 s.
  for (int i = 0; i < 20 && IsMapped(c, w); ++i) {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendKey(c, root, w, XCB_KEY_PRESS);
    SendKey(c, root, w, XCB_KEY_RELEASE);
    xcb_flush(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  xcb_disconnect(c);
  return saved ? 0 : 1;
}
