/* Asks the top-level windows of a process to close, as a window manager's close button does
 * (a WM_DELETE_WINDOW message). Usage: request_close PID. Exits 1 when no window was found. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static long window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  /* Stays -1 when the window has no such property or one of another type, so that window matches
     no real process. */
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1) {
    /* Xlib hands format 32 properties over as an array of C longs, eight bytes each on 64-bit
       Linux, so the value must not be read as a 32-bit integer. */
    pid = (long)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return pid;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  long pid = strtol(argv[1], NULL, 10);
  Display* display = XOpenDisplay(NULL);
  if (!display) return 2;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display), parent, *children = NULL;
  unsigned int count = 0;
  int sent = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (window_pid(display, children[i], pid_atom) != pid) continue;
      /* One process can own several top-level windows; those not on screen, which no close button
         could reach, are passed over. */
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      XEvent event = {0};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = (long)delete_window;
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++sent;
    }
    if (children) XFree(children);
  }
  /* XSendEvent only puts the request into Xlib's buffer. Closing the display flushes it, so
     without this call the process could end before the messages leave. */
  XCloseDisplay(display);
  printf("%d\n", sent);
  return sent ? 0 : 1;
}
