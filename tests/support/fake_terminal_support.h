#pragma once
// A stand-in terminal emulator for launch tests: a /bin/sh script that writes
// its arguments (NUL-separated), its PATH, its /proc stat line and whether a
// given descriptor was open, then exits. Uses shell builtins only, since the
// launch replaces PATH.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test_support {

struct FakeTerminalRecord {
  std::vector<std::string> argv;  // without argv[0]
  std::string path_variable;
  std::string stat_line;
  bool probe_fd_open = false;
};

class FakeTerminal {
 public:
  // Writes `dir`/`name` (mode 0755); `probe_fd` is the descriptor whose
  // presence in the terminal is recorded.
  FakeTerminal(const std::filesystem::path& dir, const std::string& name, int probe_fd = 99)
      : path_(dir / name), out_(dir / (name + ".record")) {
    std::filesystem::create_directories(dir);
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "out='" << out_.string() << "'\n"
                         << "printf '%s\\0' \"$@\" > \"$out.args\"\n"
                         << "printf '%s' \"$PATH\" > \"$out.path\"\n"
                         << "read -r stat < /proc/$$/stat; printf '%s' \"$stat\" > \"$out.stat\"\n"
                         << "if [ -e /proc/$$/fd/" << probe_fd << " ]; then printf 1 > \"$out.fd\"; "
                         << "else printf 0 > \"$out.fd\"; fi\n"
                         << "printf done > \"$out\"\n";
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }

  const std::filesystem::path& path() const { return path_; }

  // Waits (up to 10 s) for the script to finish; false when it never ran.
  bool wait(FakeTerminalRecord& record) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(out_)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string args = read(".args");
    record.argv.clear();
    std::size_t start = 0;
    for (std::size_t nul = args.find('\0'); nul != std::string::npos; nul = args.find('\0', start)) {
      record.argv.push_back(args.substr(start, nul - start));
      start = nul + 1;
    }
    record.path_variable = read(".path");
    record.stat_line = read(".stat");
    record.probe_fd_open = read(".fd") == "1";
    return true;
  }

  bool ran() const { return std::filesystem::exists(out_); }

 private:
  std::string read(const char* suffix) const {
    std::ifstream in(out_.string() + suffix, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path path_;
  std::filesystem::path out_;
};

// Fields 1 (pid) and 6 (session) of a /proc/<pid>/stat line.
inline bool leads_own_session(const std::string& stat_line) {
  const std::size_t close = stat_line.rfind(')');
  if (close == std::string::npos) return false;
  const std::string pid = stat_line.substr(0, stat_line.find(' '));
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < stat_line.size() && fields.size() < 4) {
    const std::size_t space = stat_line.find(' ', pos);
    fields.push_back(stat_line.substr(pos, space - pos));
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  // state ppid pgrp session
  return fields.size() == 4 && fields[2] == pid && fields[3] == pid;
}

}  // namespace velmora::test_support
