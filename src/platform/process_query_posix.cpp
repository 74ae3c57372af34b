#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/process_query.h"

namespace msup::platform {
namespace {

namespace fs = std::filesystem;

// What a /proc link of the process names; empty when it cannot be read (no such process, a
// zombie, another user's).
fs::path ProcLink(int pid, const char* link) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/" + link, ec);
  return ec ? fs::path() : target;
}

}  // namespace

bool RunsProgramIn(int pid, const fs::path& folder, std::string_view program) {
  if (pid <= 0) return false;
  std::error_code ec;
  const fs::path where = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  std::string exe = ProcLink(pid, "exe").string();
  // An executable replaced or removed since it started is shown with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }
  const fs::path image(exe);
  return !exe.empty() && image.filename() == program && image.parent_path() == where &&
         ProcLink(pid, "cwd") == where;
}

bool ProcessRuns(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the parenthesised command name: "pid (name) S ...".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace msup::platform
