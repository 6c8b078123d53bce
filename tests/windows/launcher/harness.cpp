// Runs launcher.exe against throw-away installation folders under C:\lt and checks what it does:
// the runtime's command line, the child's environment, folder and standard handles, the per-user
// folders and the clean-up of tmp, launch.log, the message boxes and the exit codes.
//
// Usage: harness <launcher.exe> <fake MarloDesk.exe> <wine runner (Unix path)> <Wine prefix>
// Runs under Wine with a display (xvfb-run), since the cases read the launcher's message boxes.
// Its texts are bytes in code page 1252, which run-harness.sh selects.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kRoot = "C:\\lt";
const std::string kTitle = "Marlo Desk";
const std::string kStdoutLine = "fake runtime: to stdout\r\n";
const std::string kStderrLine = "fake runtime: to stderr\r\n";
const std::string kDefaultPath = "C:\\windows\\system32;C:\\windows";

int failures = 0;

void expect(bool ok, const std::string& where, const std::string& what) {
  if (ok) return;
  ++failures;
  printf("FAIL [%s] %s\n", where.c_str(), what.c_str());
  fflush(stdout);
}

void expectEq(const std::string& got, const std::string& want, const std::string& where,
              const std::string& what) {
  if (got == want) return;
  expect(false, where, what + "\n      got:  [" + got + "]\n      want: [" + want + "]");
}

// --- files --------------------------------------------------------------------------------

std::string windowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isFolder(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void makeFolder(const std::string& path) { CreateDirectoryA(path.c_str(), nullptr); }

void writeFile(const std::string& path, const std::string& bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
  }
}

std::optional<std::string> readFile(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(f);
  return bytes;
}

std::map<std::string, std::string> readRecord(const std::string& path) {
  std::map<std::string, std::string> record;
  std::string text = readFile(path).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq == std::string::npos) record[line] = "<unset>";
    else record[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return record;
}

// --- message boxes ------------------------------------------------------------------------

struct Box {
  std::string text;
  bool okOnly = false;
  bool errorIcon = false;
};

std::vector<COLORREF> pixels(HDC dc, int x, int y) {
  std::vector<COLORREF> v;
  for (int j = 0; j < 32; ++j)
    for (int i = 0; i < 32; ++i) v.push_back(GetPixel(dc, x + i, y + j));
  return v;
}

// Whether the box's icon control shows the system's error icon: its pixels on the screen are
// compared with the error icon drawn here on the same background. Icon handles of another
// process cannot be read directly.
bool showsErrorIcon(HWND box) {
  HWND control = GetDlgItem(box, 0x440);
  if (!control) return false;
  // A box for a long unbroken tail is wider than the screen: bring its left edge in view.
  SetWindowPos(box, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP canvas = CreateCompatibleBitmap(screen, 32, 32);
  HGDIOBJ old = SelectObject(memory, canvas);
  bool same = false;
  for (int attempt = 0; attempt < 100 && !same; ++attempt) {
    if (attempt > 0) Sleep(50);
    RECT r;
    GetWindowRect(control, &r);
    std::vector<COLORREF> shown = pixels(screen, r.left, r.top);
    HBRUSH background = CreateSolidBrush(shown[0]);
    RECT all = {0, 0, 32, 32};
    FillRect(memory, &all, background);
    DeleteObject(background);
    DrawIconEx(memory, 0, 0, LoadIconA(nullptr, MAKEINTRESOURCEA(32513)), 32, 32, 0, nullptr, DI_NORMAL);
    same = pixels(memory, 0, 0) == shown;
  }
  SelectObject(memory, old);
  DeleteObject(canvas);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return same;
}

// The launcher's box: a dialog titled "Marlo Desk" of the given process (any process when 0).
HWND findBox(DWORD pid) {
  HWND w = nullptr;
  while ((w = FindWindowExA(nullptr, w, nullptr, kTitle.c_str())) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    char cls[32] = {};
    GetClassNameA(w, cls, sizeof cls);
    if ((pid == 0 || owner == pid) && strcmp(cls, "#32770") == 0) return w;
  }
  return nullptr;
}

// Reads the box, then presses OK.
Box readAndClose(HWND w) {
  Box box;
  // A dialog is shown only once it is set up, texts included.
  for (int i = 0; i < 100 && !IsWindowVisible(w); ++i) Sleep(50);
  static char text[8192];
  text[0] = '\0';
  GetDlgItemTextA(w, 0xFFFF, text, sizeof text);
  box.text = text;
  bool onlyOk = GetDlgItem(w, IDOK) && IsWindowVisible(GetDlgItem(w, IDOK));
  for (int id = IDCANCEL; id <= IDCONTINUE; ++id) {
    if (HWND b = GetDlgItem(w, id); b && IsWindowVisible(b)) onlyOk = false;
  }
  box.okOnly = onlyOk;
  box.errorIcon = showsErrorIcon(w);
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(w, IDOK)));
  for (int i = 0; i < 100 && IsWindow(w); ++i) Sleep(50);
  return box;
}

// --- the cases ------------------------------------------------------------------------------

enum class Place { Own, Unset, Unusable };
enum class Expect { NoBox, CouldNotStart, Failure };

struct Run;

struct Case {
  std::string name;
  std::string args;                      // typed after the launcher's quoted path
  Place localAppData = Place::Own;       // <case>\data, unset, or a folder that cannot be made
  bool temp = true;                      // TEMP = <case>\temp, or unset
  std::optional<std::string> path = kDefaultPath;  // PATH; none: unset
  std::optional<std::string> render;     // SOFTPHONE_SOFTWARE_RENDER; none: unset
  bool stub = true;                      // jre\bin\MarloDesk.exe present
  int childExit = 0;
  int childDelayMs = 0;
  std::string logSeed;                   // launch.log before the run
  Expect box = Expect::NoBox;
  int launcherExit = 0;
  void (*prepare)(Run&) = nullptr;
  void (*check)(Run&) = nullptr;
  const char* install = "inst";          // the installation folder's name
  bool quotedName = true;                // the launcher's path in double quotes on its line
};

struct Run {
  const Case* c;
  std::string dir, inst, data, temp, cwd, logPath, logPathText;
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::vector<Box> boxes;
  DWORD exitCode = 0;
  HANDLE held = INVALID_HANDLE_VALUE;
  std::map<std::string, std::string> record;
  std::string log;
  bool runtimeRanOn = false;  // the runtime had not finished when the launcher ended
};

std::string perUser(const Run& r) { return r.data + "\\Marlo Desk"; }

std::string cut(const std::string& text, size_t buffer) { return text.substr(0, buffer - 1); }

std::string argumentText(const std::string& typed) {
  size_t start = typed.find_first_not_of(" \t");
  return start == std::string::npos ? "" : typed.substr(start);
}

std::string expectedCommandLine(const Run& r) {
  const std::string& i = r.inst;
  std::string tmpOption;
  if (r.c->localAppData == Place::Own) tmpOption = "-Djava.io.tmpdir=\"" + perUser(r) + "\\tmp\" ";
  std::string render = r.c->render && !r.c->render->empty() && (*r.c->render)[0] == '1'
                           ? "-Dskiko.renderApi=SOFTWARE "
                           : "";
  return cut("\"" + i + "\\jre\\bin\\MarloDesk.exe\" " + tmpOption +
                 "-Dcompose.application.resources.dir=\"" + i + "\\resources\" " +
                 "-Djava.library.path=\"" + i + "\\resources\" " +
                 "-Dcompose.application.configure.swing.globals=true " +
                 "-Djpackage.app-path=\"" + i + "\\launcher.exe\" " + render + "-cp \"" + i +
                 "\\app\\*\" marlo.softphone.desktop.MainKt " + argumentText(r.c->args),
             4096);
}

std::string tail(const std::string& log) {
  std::string t = log.size() > 1399 ? log.substr(log.size() - 1399) : log;
  return t.substr(0, t.find('\0'));
}

std::string failureText(const Run& r) {
  return "Marlo Desk could not start.\n\n" + tail(r.log) + "\nFull details: " + r.logPathText;
}

// The launcher's environment: ours without the variables it reads or sets, then the case's.
std::string environmentFor(const Run& r) {
  static const char* const managed[] = {"LOCALAPPDATA", "TEMP", "PATH", "SOFTPHONE_SOFTWARE_RENDER",
                                        "MARLO_SOFTPHONE_LOG_CAPTURED"};
  std::string block;
  char* all = GetEnvironmentStringsA();
  for (const char* e = all; *e; e += strlen(e) + 1) {
    bool drop = false;
    for (const char* name : managed) {
      size_t n = strlen(name);
      if (_strnicmp(e, name, n) == 0 && e[n] == '=') drop = true;
    }
    if (!drop) block.append(e).push_back('\0');
  }
  FreeEnvironmentStringsA(all);
  auto add = [&](const char* name, const std::string& value) {
    block.append(name).append("=").append(value).push_back('\0');
  };
  if (r.c->localAppData == Place::Own) add("LOCALAPPDATA", r.data);
  if (r.c->localAppData == Place::Unusable) add("LOCALAPPDATA", r.data + "\\no\\such");
  if (r.c->temp) add("TEMP", r.temp);
  if (r.c->path) add("PATH", *r.c->path);
  if (r.c->render) add("SOFTPHONE_SOFTWARE_RENDER", *r.c->render);
  block.push_back('\0');
  return block;
}

void layOut(Run& r, const std::string& launcher, const std::string& stub) {
  const Case& c = *r.c;
  r.dir = std::string(kRoot) + "\\" + c.name;
  r.inst = r.dir + "\\" + c.install;
  r.data = r.dir + "\\data";
  r.temp = r.dir + "\\temp";
  r.cwd = r.dir + "\\cwd";
  for (const std::string& f : {r.dir, r.inst, r.inst + "\\jre", r.inst + "\\jre\\bin",
                               r.inst + "\\resources", r.inst + "\\app", r.data, r.temp, r.cwd}) {
    makeFolder(f);
  }
  CopyFileA(launcher.c_str(), (r.inst + "\\launcher.exe").c_str(), FALSE);
  if (c.stub) CopyFileA(stub.c_str(), (r.inst + "\\jre\\bin\\MarloDesk.exe").c_str(), FALSE);
  writeFile(r.inst + "\\jre\\bin\\control.txt",
            std::to_string(c.childExit) + " " + std::to_string(c.childDelayMs) + "\n");

  std::string base = c.localAppData == Place::Own      ? r.data
                     : c.localAppData == Place::Unusable ? r.data + "\\no\\such"
                     : c.temp                           ? r.temp
                                                        : ".";
  r.logPathText = base + "\\Marlo Desk\\launch.log";
  r.logPath = base == "." ? r.cwd + "\\Marlo Desk\\launch.log" : r.logPathText;
  if (!c.logSeed.empty()) {
    makeFolder(r.logPath.substr(0, r.logPath.rfind('\\')));
    writeFile(r.logPath, c.logSeed);
  }
  if (c.prepare) c.prepare(r);
}

void start(Run& r, const std::string& launcher, const std::string& stub) {
  layOut(r, launcher, stub);
  std::string env = environmentFor(r);
  std::string app = r.inst + "\\launcher.exe";
  std::string line = (r.c->quotedName ? "\"" + app + "\"" : app) + r.c->args;
  std::vector<char> lineBuffer(line.begin(), line.end());
  lineBuffer.push_back('\0');
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // none, as when started from the shell
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(app.c_str(), lineBuffer.data(), nullptr, nullptr, FALSE, 0, env.data(),
                      r.cwd.c_str(), &si, &pi)) {
    expect(false, r.c->name, "could not start launcher.exe, error " + std::to_string(GetLastError()));
    return;
  }
  CloseHandle(pi.hThread);
  r.process = pi.hProcess;
  r.pid = pi.dwProcessId;
}

// Waits for the launcher (at most 40 s), answering its boxes, then runs the checks.
void finish(Run& r) {
  const Case& c = *r.c;
  if (!r.process) return;
  bool ended = false;
  for (int i = 0; i < 800 && !ended; ++i) {
    ended = WaitForSingleObject(r.process, 50) == WAIT_OBJECT_0;
    if (HWND w = findBox(r.pid)) r.boxes.push_back(readAndClose(w));
  }
  if (!ended) {
    expect(false, c.name, "launcher.exe did not end within 40 s");
    TerminateProcess(r.process, 255);
    WaitForSingleObject(r.process, 5000);
  }
  GetExitCodeProcess(r.process, &r.exitCode);
  CloseHandle(r.process);
  if (r.held != INVALID_HANDLE_VALUE) CloseHandle(r.held);

  r.record = readRecord(r.inst + "\\jre\\bin\\record.txt");
  r.log = readFile(r.logPath).value_or("");

  expect(r.exitCode == static_cast<DWORD>(c.launcherExit), c.name,
         "exit code " + std::to_string(r.exitCode) + ", want " + std::to_string(c.launcherExit));
  if (c.box == Expect::NoBox) {
    for (const Box& b : r.boxes) expect(false, c.name, "unexpected box: [" + b.text + "]");
  } else {
    expect(r.boxes.size() == 1, c.name, "want one box, saw " + std::to_string(r.boxes.size()));
    if (!r.boxes.empty()) {
      const Box& b = r.boxes[0];
      expectEq(b.text, c.box == Expect::CouldNotStart ? "Could not start Marlo Desk." : failureText(r),
               c.name, "box text");
      expect(b.okOnly, c.name, "box has buttons other than OK");
      expect(b.errorIcon, c.name, "box does not show the error icon");
    }
  }

  if (c.stub && c.launcherExit == 0) {
    expectEq(r.record["cmdline"], expectedCommandLine(r), c.name, "runtime command line");
    expectEq(r.record["cwd"], r.inst, c.name, "runtime's current folder");
    expectEq(r.record["PATH"],
             cut(r.inst + "\\resources;" + r.inst + "\\jre\\bin;" + c.path.value_or(""), 8192),
             c.name, "runtime's PATH");
    expectEq(r.record["MARLO_SOFTPHONE_LOG_CAPTURED"], "1", c.name, "MARLO_SOFTPHONE_LOG_CAPTURED");
    if (c.localAppData == Place::Own || c.localAppData == Place::Unset) {
      expectEq(r.record["stdin"] + " " + r.record["stdin-read"] + " " + r.record["stdout"] + " " +
                   r.record["stderr"],
               "char eof disk disk", c.name, "runtime's standard handles");
      expectEq(r.log, c.logSeed + kStdoutLine + kStderrLine, c.name, "launch.log appended");
    }
    if (c.childDelayMs == 0) expect(exists(r.inst + "\\jre\\bin\\finished.txt"), c.name, "runtime did not finish");
  } else {
    expect(r.record.empty(), c.name, "runtime was started");
  }
  if (c.check) c.check(r);
}

// --- case-specific layouts and checks ------------------------------------------------------

void exampleLine(Run& r) {
  expectEq(r.record["cmdline"],
           "\"C:\\lt\\example\\Phone\\jre\\bin\\MarloDesk.exe\" "
           "-Djava.io.tmpdir=\"C:\\lt\\example\\data\\Marlo Desk\\tmp\" "
           "-Dcompose.application.resources.dir=\"C:\\lt\\example\\Phone\\resources\" "
           "-Djava.library.path=\"C:\\lt\\example\\Phone\\resources\" "
           "-Dcompose.application.configure.swing.globals=true "
           "-Djpackage.app-path=\"C:\\lt\\example\\Phone\\launcher.exe\" "
           "-cp \"C:\\lt\\example\\Phone\\app\\*\" marlo.softphone.desktop.MainKt alpha beta",
           r.c->name, "the documented example line");
  expectEq(r.record["PATH"],
           "C:\\lt\\example\\Phone\\resources;C:\\lt\\example\\Phone\\jre\\bin;" + kDefaultPath,
           r.c->name, "PATH");
  expect(isFolder(perUser(r) + "\\tmp"), r.c->name, "tmp folder not made");
}

void endsWithMainClass(Run& r) {
  const std::string& line = r.record["cmdline"];
  const std::string end = "marlo.softphone.desktop.MainKt ";
  expect(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0,
         r.c->name, "line does not end with the main class and one blank: [" + line + "]");
}

void quotedArguments(Run& r) {
  const std::string& line = r.record["cmdline"];
  const std::string want = "MainKt \"two words\" plain \\\"q\\\" 'single'  end ";
  expect(line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0,
         r.c->name, "arguments not appended byte for byte: [" + line + "]");
}

void pathUnset(Run& r) {
  expectEq(r.record["PATH"], r.inst + "\\resources;" + r.inst + "\\jre\\bin;", r.c->name,
           "PATH with no old value");
}

void pathCut(Run& r) { expect(r.record["PATH"].size() == 8191, r.c->name, "PATH not cut to 8191 bytes"); }

void lineCut(Run& r) {
  expect(r.record["cmdline"].size() == 4095, r.c->name,
         "line is " + std::to_string(r.record["cmdline"].size()) + " bytes, want 4095");
}

void noLocalAppDataWithTemp(Run& r) {
  expect(r.record["cmdline"].find("java.io.tmpdir") == std::string::npos, r.c->name, "tmpdir option present");
  expect(!exists(perUser(r)), r.c->name, "per-user folder made without LOCALAPPDATA");
  expect(exists(r.temp + "\\Marlo Desk\\launch.log"), r.c->name, "log not under TEMP");
  expect(!exists(r.temp + "\\Marlo Desk\\tmp"), r.c->name, "tmp made under TEMP");
}

void noBaseFolder(Run& r) {
  expect(exists(r.cwd + "\\Marlo Desk\\launch.log"), r.c->name, "log not under the launcher's current folder");
  expect(!exists(r.inst + "\\Marlo Desk"), r.c->name, "log folder made in the installation folder");
}

void unusableLocalAppData(Run& r) {
  expect(r.record["cmdline"].find("java.io.tmpdir") == std::string::npos, r.c->name, "tmpdir option present");
  expectEq(r.record["stdin"] + " " + r.record["stdout"] + " " + r.record["stderr"], "none none none",
           r.c->name, "standard handles redirected although the log cannot be opened");
  expect(!exists(r.logPath), r.c->name, "a log appeared under an unusable LOCALAPPDATA");
  expectEq(r.boxes.empty() ? "" : r.boxes[0].text,
           "Marlo Desk could not start.\n\n\nFull details: " + r.data + "\\no\\such\\Marlo Desk\\launch.log",
           r.c->name, "box with an empty tail");
}

void tmpWithLibraries(Run& r) {
  std::string tmp = perUser(r) + "\\tmp";
  makeFolder(perUser(r));
  makeFolder(tmp);
  for (const char* f : {"\\stale.dll", "\\UPPER.DLL", "\\held.dll", "\\note.txt"}) writeFile(tmp + f, "x");
  makeFolder(tmp + "\\folder.dll");
  makeFolder(tmp + "\\sub");
  writeFile(tmp + "\\sub\\inner.dll", "x");
  r.held = CreateFileA((tmp + "\\held.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void tmpCleaned(Run& r) {
  std::string tmp = perUser(r) + "\\tmp";
  expect(!exists(tmp + "\\stale.dll"), r.c->name, "stale.dll not deleted");
  expect(!exists(tmp + "\\UPPER.DLL"), r.c->name, "UPPER.DLL not deleted");
  expect(exists(tmp + "\\held.dll"), r.c->name, "a library held open was deleted");
  expect(exists(tmp + "\\note.txt"), r.c->name, "a file that is no library was deleted");
  expect(isFolder(tmp + "\\folder.dll"), r.c->name, "a folder named *.dll was removed");
  expect(exists(tmp + "\\sub\\inner.dll"), r.c->name, "a sub-folder was entered");
}

void tmpAsFile(Run& r) {
  makeFolder(perUser(r));
  writeFile(perUser(r) + "\\tmp", "not a folder");
}

void tmpFileKept(Run& r) {
  expectEq(readFile(perUser(r) + "\\tmp").value_or("<missing>"), "not a folder", r.c->name,
           "the file named tmp");
}

void shortLogShownWhole(Run& r) {
  expectEq(r.boxes.empty() ? "" : r.boxes[0].text,
           "Marlo Desk could not start.\n\nearlier run\r\n" + kStdoutLine + kStderrLine +
               "\nFull details: " + r.data + "\\Marlo Desk\\launch.log",
           r.c->name, "box with the whole log");
}

void longLogTail(Run& r) {
  if (r.log.size() <= 1399) return expect(false, r.c->name, "log too short for this case");
  std::string shown = r.boxes.empty() ? "" : r.boxes[0].text;
  std::string head = "Marlo Desk could not start.\n\n";
  expect(shown.size() >= head.size() + 1399 && shown.compare(0, head.size(), head) == 0 &&
             shown.compare(head.size(), 1399, r.log, r.log.size() - 1399, 1399) == 0,
         r.c->name, "box does not show exactly the log's last 1399 bytes");
}

void zeroCutsTail(Run& r) {
  std::string shown = r.boxes.empty() ? "" : r.boxes[0].text;
  expect(shown.find('b') == std::string::npos && shown.find("aaaa\nFull details: ") != std::string::npos,
         r.c->name, "tail not cut at its first zero byte");
}

void childLeftRunning(Run& r) {
  expect(r.runtimeRanOn, r.c->name, "runtime was not running any more when the launcher ended");
  bool finished = false;
  for (int i = 0; i < 300 && !finished; ++i) {
    finished = exists(r.inst + "\\jre\\bin\\finished.txt");
    if (!finished) Sleep(100);
  }
  expect(finished, r.c->name, "runtime did not go on to its end after the launcher ended");
  r.log = readFile(r.logPath).value_or("");
  expectEq(r.log, kStdoutLine + kStderrLine, r.c->name, "launch.log after the runtime ended");
}

std::vector<Case> cases() {
  std::vector<Case> t;
  auto add = [&](Case c) { t.push_back(std::move(c)); };
  add({.name = "example", .args = " alpha beta", .logSeed = "earlier run\r\n", .check = exampleLine,
       .install = "Phone"});
  add({.name = "no-arguments", .args = "", .check = endsWithMainClass});
  add({.name = "blanks-after-name", .args = "   ", .check = endsWithMainClass});
  add({.name = "quoted-arguments", .args = "   \"two words\" plain \\\"q\\\" 'single'  end ",
       .check = quotedArguments});
  for (const char* value : {"1", "10", "0", "true", ""}) {
    add({.name = std::string("render-") + (*value ? value : "empty"), .args = " x",
         .render = std::string(value)});
  }
  add({.name = "path-unset", .path = std::nullopt, .check = pathUnset});
  add({.name = "path-long", .path = std::string(9000, 'p'), .check = pathCut});
  add({.name = "line-cut", .args = " " + std::string(5000, 'x'), .check = lineCut});
  add({.name = "no-localappdata", .localAppData = Place::Unset, .childExit = 5,
       .box = Expect::Failure, .check = noLocalAppDataWithTemp});
  add({.name = "no-localappdata-no-temp", .localAppData = Place::Unset, .temp = false,
       .childExit = 6, .box = Expect::Failure, .check = noBaseFolder});
  add({.name = "localappdata-unusable", .localAppData = Place::Unusable, .childExit = 4,
       .box = Expect::Failure, .check = unusableLocalAppData});
  add({.name = "tmp-cleanup", .prepare = tmpWithLibraries, .check = tmpCleaned});
  add({.name = "tmp-is-a-file", .prepare = tmpAsFile, .check = tmpFileKept});
  add({.name = "failure-short-log", .childExit = 7, .logSeed = "earlier run\r\n",
       .box = Expect::Failure, .check = shortLogShownWhole});
  std::string longLog;
  for (int i = 0; longLog.size() < 3000; ++i) longLog += "log line " + std::to_string(i) + "\r\n";
  add({.name = "failure-long-log", .childExit = 1, .logSeed = longLog, .box = Expect::Failure,
       .check = longLogTail});
  add({.name = "failure-zero-in-tail", .childExit = -1,
       .logSeed = std::string(1500, 'a') + std::string(1, '\0') + std::string(100, 'b'),
       .box = Expect::Failure, .check = zeroCutsTail});
  add({.name = "stub-missing", .stub = false, .box = Expect::CouldNotStart, .launcherExit = 1});
  // Bytes of 0x80 and above in code page 1252 are letters, never blanks: neither a first
  // argument that starts with one nor an unquoted installation path that holds one may be cut.
  add({.name = "non-ascii-arguments", .args = "  \xDC" "ber x \x80uro caf\xE9 \xA0\xFF"});
  add({.name = "non-ascii-unquoted-path", .args = " hello \xFC", .install = "B\xFC" "cher",
       .quotedName = false});
  return t;
}


// --- a launcher path the system cuts --------------------------------------------------------

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void copyWide(const std::string& from, const std::wstring& to) { CopyFileW(widen(from).c_str(), to.c_str(), FALSE); }

std::string unixPath(const std::wstring& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32"), "wine_get_unix_file_name")));
  char* p = toUnix ? toUnix(path.c_str()) : nullptr;
  std::string result = p ? p : "";
  if (p) HeapFree(GetProcessHeap(), 0, p);
  return result;
}

// A launcher whose full path has `total` characters, inside a folder `outer` that also holds a
// runtime stub: a launcher that went on with the cut path would take `outer` for its
// installation folder and start that stub. Windows programs here cannot start a program at
// such a path, so the launcher is started through the Wine runner from the Unix side.
void longModulePath(size_t total, const std::string& launcher, const std::string& stub,
                    const std::string& runner, const std::string& prefix) {
  std::string name = "module-path-" + std::to_string(total);
  int before = failures;
  std::wstring dir = widen(std::string(kRoot) + "\\" + name);
  std::wstring outer = dir + L"\\" + std::wstring(100, L'o');
  size_t innerLength = total - outer.size() - 1 - strlen("\\launcher.exe");
  std::wstring inst = outer + L"\\" + std::wstring(innerLength, L'i');
  CreateDirectoryW(dir.c_str(), nullptr);
  for (const std::wstring& base : {outer, inst}) {
    for (const wchar_t* sub : {L"", L"\\jre", L"\\jre\\bin", L"\\resources", L"\\app"}) {
      CreateDirectoryW((base + sub).c_str(), nullptr);
    }
    copyWide(stub, base + L"\\jre\\bin\\MarloDesk.exe");
  }
  std::wstring exe = inst + L"\\launcher.exe";
  copyWide(launcher, exe);
  expect(exe.size() == total, name, "layout: launcher path has " + std::to_string(exe.size()) + " characters");

  // Started from the Unix side, the launcher sees Wine's own profile folders, as this harness does.
  std::string profile = std::string(getenv("LOCALAPPDATA") ? getenv("LOCALAPPDATA") : "C:\\nowhere") + "\\Marlo Desk";
  DeleteFileA((profile + "\\launch.log").c_str());
  RemoveDirectoryA((profile + "\\tmp").c_str());
  RemoveDirectoryA(profile.c_str());

  std::wstring rcFile = dir + L"\\exit-code.txt";
  std::string command = "Z:\\bin\\sh -c \"PATH=/usr/bin:/bin WINEPREFIX='" + prefix + "' '" + runner +
                        "' '" + unixPath(exe) + "'; echo $? >'" + unixPath(rcFile) + "'\"";
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    expect(false, name, "could not run the launcher from the Unix side");
    return;
  }
  std::vector<Box> boxes;
  std::string exitCode;
  for (int i = 0; i < 600 && exitCode.empty(); ++i) {
    if (HWND w = findBox(0)) boxes.push_back(readAndClose(w));
    HANDLE f = CreateFileW(rcFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      char text[16] = {};
      DWORD got = 0;
      ReadFile(f, text, sizeof text - 1, &got, nullptr);
      CloseHandle(f);
      if (strchr(text, '\n')) exitCode = std::string(text, strcspn(text, "\n"));
    }
    if (exitCode.empty()) Sleep(100);
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);

  expectEq(exitCode, "1", name, "launcher's exit code");
  expect(boxes.size() == 1, name, "want one box, saw " + std::to_string(boxes.size()));
  if (!boxes.empty()) {
    expectEq(boxes[0].text, "Could not start Marlo Desk.", name, "box text");
    expect(boxes[0].okOnly && boxes[0].errorIcon, name, "box is not an error box with OK alone");
  }
  for (const std::wstring& base : {outer, inst}) {
    expect(GetFileAttributesW((base + L"\\jre\\bin\\record.txt").c_str()) == INVALID_FILE_ATTRIBUTES, name,
           "a runtime was started from a cut launcher path");
  }
  expect(!exists(profile), name, "folders made from a cut launcher path: " + profile);
  printf("%s %s\n", failures == before ? "ok  " : "FAIL", name.c_str());
  fflush(stdout);
}

// The launcher is a windowed program: started by the user, it opens no console window.
void windowedProgram(const std::string& launcher) {
  std::string image = readFile(launcher).value_or("");
  bool windowed = false;
  if (image.size() > 0x40) {
    uint32_t header = 0;
    memcpy(&header, image.data() + 0x3c, sizeof header);
    // The optional header starts 24 bytes into the PE header; its subsystem field is at 68.
    if (header + 24 + 70 <= image.size() && image.compare(header, 4, std::string("PE\0\0", 4)) == 0) {
      uint16_t subsystem = 0;
      memcpy(&subsystem, image.data() + header + 24 + 68, sizeof subsystem);
      windowed = subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
    }
  }
  expect(windowed, "windowed-subsystem", "launcher.exe is not a windowed program");
  printf("%s windowed-subsystem\n", windowed ? "ok  " : "FAIL");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    printf("usage: harness <launcher.exe> <fake MarloDesk.exe> <wine runner> <Wine prefix>\n");
    return 2;
  }
  // The non-ASCII cases are written in code page 1252.
  expect(GetACP() == 1252, "code-page", "ANSI code page " + std::to_string(GetACP()) + ", want 1252");
  std::string launcher = windowsPath(argv[1]);
  std::string stub = windowsPath(argv[2]);
  makeFolder(kRoot);
  windowedProgram(launcher);

  // The one slow case runs beside the others: its runtime outlives the launcher's ten seconds.
  // It starts once the first case has brought Wine's desktop up.
  Case slow{.name = "runtime-still-running", .childExit = 3, .childDelayMs = 20000,
            .check = childLeftRunning};
  Run slowRun{.c = &slow};
  std::thread watcher;

  std::vector<Case> table = cases();
  for (const Case& c : table) {
    Run r{.c = &c};
    int before = failures;
    start(r, launcher, stub);
    finish(r);
    printf("%s %s\n", failures == before ? "ok  " : "FAIL", c.name.c_str());
    fflush(stdout);
    if (!watcher.joinable()) {
      start(slowRun, launcher, stub);
      watcher = std::thread([&slowRun] {
        if (slowRun.process && WaitForSingleObject(slowRun.process, 30000) == WAIT_OBJECT_0) {
          slowRun.runtimeRanOn = !exists(slowRun.inst + "\\jre\\bin\\finished.txt");
        }
      });
    }
  }
  watcher.join();
  for (size_t total : {260, 300}) longModulePath(total, launcher, stub, argv[3], argv[4]);

  int before = failures;
  finish(slowRun);
  printf("%s %s\n", failures == before ? "ok  " : "FAIL", slow.name.c_str());

  printf("%d failed check(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
