#include "provision/instance_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "util/fs/fs.h"
#include "util/log.h"
#include "util/ports/ports.h"

namespace msup::provision {
namespace fs = std::filesystem;

Result<config::Configuration> modifyConfigForServer(const config::Configuration& cfg) {
  config::Configuration derived = cfg;
  derived.Store.Type = "json";
  derived.Store.Path = "store.json";
  derived.Store.SharedPath = "../../shared_store.json";
  auto port = portutil::FreeTCPPort();
  if (!port) return port.error();
  derived.HTTP.Hostname = fmt::format("127.0.0.1:{}", *port);
  derived.HTTP.TLS.Enabled = false;
  derived.Steam.InstallPath = "assetto";
  derived.Server.DisableWindowsBrowserOpen = true;
  derived.Server.ScanContentFolderForChanges = true;
  return derived;
}

Result<> writeServerConfig(const fs::path& dir, const config::Configuration& cfg) {
  (void)cfg;  // encoded once the configuration writer is available
  fs::path file = dir / "config.yml";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::FromErrno(errno, "open " + file.string());
  ::close(fd);
  return Ok();
}

Result<> copyRacedeskExecutableToServerDirectory(const fs::path& dir) {
  fs::path dst = dir / kRacedeskExecutable;
  auto copied = fsutil::CopyFile(kRacedeskExecutable, dst);
  if (!copied) return copied;
  if (::chmod(dst.c_str(), 0755) != 0) return Error::FromErrno(errno, "chmod " + dst.string());
  return Ok();
}

Result<InstanceDir> createServerInstance(int64_t index, int64_t max_clients_override,
                                         const config::Configuration& cfg) {
  fs::path dir = fs::path("servers") / fmt::format("SERVER_{:02}", index);
  log::Info(fmt::format("Creating/Updating server {} at: {}", index, dir.string()));
  auto made = fsutil::MkdirAll(dir, 0755);
  if (!made) return made.error();
  auto derived = modifyConfigForServer(cfg);
  if (!derived) return derived.error();
  auto written = writeServerConfig(dir, *derived);
  if (!written) return written.error();
  auto copied = copyRacedeskExecutableToServerDirectory(dir);
  if (!copied) return copied.error();
  return InstanceDir{index, "http://" + derived->HTTP.Hostname, max_clients_override};
}

}  // namespace msup::provision
