/*
 * Turns the program's arguments into an action, a list of files and an error text, and holds the
 * texts to print. LvWithoutQtOptions drops the options meant for Qt, which LvParseCommandLine
 * would otherwise report as unknown, so it has to run first. Neither function prints or exits; the
 * caller acts on the result.
 */
#include "cmdline.h"

#ifndef LORVANE_VERSION
#define LORVANE_VERSION "0"
#endif

TLvCommandLine LvParseCommandLine(const std::vector<std::string>& args) {
  TLvCommandLine c;
  bool options = true;
  for (const std::string& a : args) {
    // Just the first "--" is a marker; whatever follows is a file name, even another "--" or "-x".
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && (a == "--help" || a == "-h" || a == "--version")) {
      // A fresh result drops the files and errors gathered so far.
      TLvCommandLine answer;
      answer.Action = a == "--version" ? TLvCommandLine::Version : TLvCommandLine::Help;
      return answer;
    }
    // A lone "-" fails the size test and counts as a file name.
    if (options && a.size() > 1 && a[0] == '-') {
      // The first unknown option is the one reported; the loop goes on because a later --help
      // still wins.
      if (c.Error.empty()) c.Error = "unknown option '" + a + "'";
      continue;
    }
    c.Files.push_back(a);
  }
  if (c.Error.empty() && c.Files.size() > 2) c.Error = "at most two files: one a view";
  if (!c.Error.empty()) c.Action = TLvCommandLine::Usage;
  return c;
}

std::vector<std::string> LvWithoutQtOptions(const std::vector<std::string>& args) {
  static const char* const kWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qmljsdebugger", "qwindowgeometry", "qwindowtitle", "qwindowicon",
                                           "session", "style", "stylesheet", "display", "geometry", "title",
                                           "name", "visual", "ncols", "cmap"};
  static const char* const kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The marker is copied along with the rest, so the parser still sees where options end.
      out.insert(out.end(), args.begin() + long(i), args.end());
      break;
    }
    // One dash or two are taken alike, so "-style" and "--style" both give "style".
    std::string name = a.size() > 1 && a[0] == '-' ? a.substr(a[1] == '-' ? 2 : 1) : std::string();
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) name.resize(eq);
    bool qt = false;
    for (const char* v : kWithValue)
      if (name == v) {
        qt = true;
        // "-style fusion" drops two arguments, "-style=fusion" just one. When the value is missing
        // at the end, the loop simply finishes.
        if (!inlineValue) ++i;  // its value
      }
    for (const char* f : kFlags)
      if (name == f && !inlineValue) qt = true;
    if (!qt) out.push_back(a);
  }
  return out;
}

std::string LvUsageLine() { return "usage: lorvane [--help] [--version] [FILE [FILE2]]\n"; }

std::string LvHelpText() {
  return LvUsageLine() +
         "\n"
         "Shows a picture in two windows kept in step, or two pictures side by side.\n"
         "\n"
         "  FILE          open FILE in both views (NAME::N opens image N of a multi-image file)\n"
         "  FILE FILE2    compare: FILE in view 1, FILE2 in view 2\n"
         "  --help, -h    show this help and exit\n"
         "  --version     show the version and exit\n"
         "\n"
         "Keys: Space/PageDown next picture, BackSpace/PageUp previous, Home/End first/last,\n"
         "Ctrl+PageDown/Ctrl+PageUp next/previous page or frame, P pause an animation,\n"
         "F fit, 1 at 100 %, +/- zoom, Ctrl+0 reset, F11 full screen,\n"
         "Ctrl+Shift+O open in view 2, L lock/unlock the views, S same screen offset,\n"
         "B blink, D difference, Ctrl+O open, Ctrl+Q quit.\n";
}

std::string LvVersionText() { return std::string("lorvane ") + LORVANE_VERSION + "\n"; }
