// Runs a program with the current user's proxy settings set, then puts the
// settings back (Windows only):
//
//   lumo_internet_settings_run PROXY BYPASS -- PROGRAM [ARGS...]
//
// PROXY and BYPASS are the "Use a proxy server" and exceptions texts of
// Internet Options ("-" for none). A PROGRAM path that starts with "/" is
// a path of the Linux host under Wine, reached through drive Z:. Exits
// with the program's status, or 125 when the settings or the program could
// not be set up.

#include <cstdio>
#include <string>

#include "lumo/base/internal/windows_include.h"
#include "lumo/net/testing/internet_settings_win.h"

namespace {

// One argument as the C runtime reads it back from a command line.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5 || std::wstring(argv[3]) != L"--") {
    std::fprintf(stderr,
                 "usage: lumo_internet_settings_run PROXY BYPASS -- PROGRAM "
                 "[ARGS...]\n");
    return 125;
  }
  auto text = [](const wchar_t* arg) {
    const std::wstring wide(arg);
    return wide == L"-" ? std::string() : std::string(wide.begin(), wide.end());
  };
  lumo::testing::InternetSettings settings;
  settings.proxy = text(argv[1]);
  settings.proxy_bypass = text(argv[2]);

  std::wstring program = argv[4];
  if (!program.empty() && program[0] == L'/') {
    for (wchar_t& c : program) {
      if (c == L'/') c = L'\\';
    }
    program = L"Z:" + program;
  }
  std::wstring command_line = Quote(program);
  for (int i = 5; i < argc; ++i) command_line += L" " + Quote(argv[i]);

  lumo::testing::ScopedInternetSettings scoped;
  if (!scoped.ok() || !scoped.Write(settings)) {
    std::fprintf(stderr, "could not write the proxy settings\n");
    return 125;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                      TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "could not start the program (error %lu)\n",
                 GetLastError());
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
