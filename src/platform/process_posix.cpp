#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's <sys/pidfd.h> lacks the extern "C" block, so C++ would look for mangled names.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/process.h"

extern char** environ;

namespace msup::platform {
namespace {

// glibc 2.36 has waitid(P_PIDFD) but its idtype_t does not name the value yet.
constexpr int kIdTypePidfd = 3;

// How often Wait looks at the process itself besides its exit notification. The notification
// is edge-triggered and can be missed when the process ends just before the wait is queued;
// this bounds the delay such a miss causes.
constexpr auto kExitRecheck = std::chrono::seconds(1);

// The pipe buffer asked for a child's captured output.
constexpr int kOutputPipeSize = 1 << 20;

// Owns the C structures that posix_spawn needs for one start.
class SpawnRequest {
 public:
  // `output_fd`, when not -1, becomes the child's standard output and error.
  explicit SpawnRequest(const SpawnOptions& options, int output_fd = -1) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    if (!options.working_dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions_, options.working_dir.c_str());
    }
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output_fd >= 0) {
      // dup2 leaves the copies without close-on-exec; the original is closed with the rest.
      posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO);
    } else if (!options.output_file.empty()) {
      // Opened after the change of directory: a relative name is made absolute first.
      std::error_code ec;
      output_file_ = std::filesystem::absolute(options.output_file, ec);
      if (ec) output_file_ = options.output_file;
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, output_file_.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
    // The child gets exactly standard input, output and error. Every descriptor the supervisor
    // opens is meant to be close-on-exec already; this also covers any that a library opened
    // without the flag, and those caught between an open and its fcntl on another thread.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (options.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);

    args_.push_back(options.program);
    for (const auto& arg : options.args) args_.push_back(arg);
    for (auto& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);

    if (options.environment) {
      env_ = *options.environment;
      for (auto& entry : env_) envp_.push_back(entry.data());
      envp_.push_back(nullptr);
    }
    program_ = options.program;
  }
  ~SpawnRequest() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  Result<pid_t> Start() {
    pid_t pid = 0;
    char** envp = envp_.empty() ? environ : envp_.data();
    bool has_separator = program_.find('/') != std::string::npos;
    int rc = has_separator
                 ? posix_spawn(&pid, program_.c_str(), &actions_, &attr_, argv_.data(), envp)
                 : posix_spawnp(&pid, program_.c_str(), &actions_, &attr_, argv_.data(), envp);
    if (rc != 0) return Error::FromErrno(rc, "fork/exec " + program_);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  std::filesystem::path output_file_;
  std::string program_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
};

ExitStatus FromWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.code = -1;
  }
  return result;
}

ExitStatus FromSigInfo(const siginfo_t& info) {
  ExitStatus result;
  if (info.si_code == CLD_EXITED) {
    result.code = info.si_status;
  } else {
    result.signal = info.si_status;
    result.code = -1;
  }
  return result;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

namespace {

// Reaps the process when it has ended; nullopt while it still runs. Never blocks.
Result<std::optional<ExitStatus>> TryReap(int pidfd) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(kIdTypePidfd), static_cast<id_t>(pidfd), &info,
                  WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A pidfd in non-blocking mode reports a running process as EAGAIN.
    if (errno == EAGAIN) return std::optional<ExitStatus>();
    return Error::FromErrno(errno, "wait");
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  return std::optional<ExitStatus>(FromSigInfo(info));
}

}  // namespace

struct OutputPipe::Impl {
  explicit Impl(net::any_io_executor executor) : stream(executor) {}
  net::posix::stream_descriptor stream;
};

struct Process::Impl {
  explicit Impl(net::any_io_executor executor) : descriptor(executor), timer(executor) {}
  // The pidfd (close-on-exec, as pidfd_open always makes it). `descriptor` owns and closes it;
  // the number stays valid for signals while this object lives. Read-only once set.
  int pidfd = -1;
  // The child leads a process group of its own, whose id is its pid. Read-only once set.
  bool leads_group = false;
  // Reaping and signalling the group exclude each other: until the leader is reaped its pid,
  // and so its group id, cannot be reused, so a group signal never reaches a stranger.
  std::mutex reap_mu;
  bool reaped = false;                       // Guarded by reap_mu.
  net::posix::stream_descriptor descriptor;  // readable once the process has ended
  net::steady_timer timer;                   // Wait's recheck interval
};

Process::Process(int pid, std::unique_ptr<Impl> impl) : pid_(pid), impl_(std::move(impl)) {}
Process::~Process() = default;

bool Process::HasEnded() const {
  // A pidfd polls readable once its process has ended, also after it was reaped.
  pollfd ended{impl_->pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1;
}

Result<std::shared_ptr<Process>> Process::Spawn(net::any_io_executor executor,
                                                const SpawnOptions& options) {
  // The output pipe: both ends close-on-exec, so no other child inherits them; the child gets
  // the writing end as its descriptors 1 and 2 only.
  int output[2] = {-1, -1};
  if (options.capture_output && ::pipe2(output, O_CLOEXEC) != 0) {
    return Error::FromErrno(errno, "fork/exec " + options.program + ": pipe");
  }
  Result<pid_t> pid = 0;
  {
    SpawnRequest request(options, output[1]);
    pid = request.Start();
  }
  if (output[1] >= 0) ::close(output[1]);
  if (!pid) {
    if (output[0] >= 0) ::close(output[0]);
    return pid.error();
  }
  auto give_up = [pid = *pid](Error error) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  };
  // A pidfd keeps naming this process until we reap it, so signals cannot reach a
  // process that later reuses the pid.
  int fd = ::pidfd_open(*pid, 0);
  if (fd < 0) {
    if (output[0] >= 0) ::close(output[0]);
    return give_up(Error::FromErrno(errno, "pidfd_open"));
  }
  // One descriptor only: a dup would share the file description, whose non-blocking mode the
  // event loop sets, and would be one more descriptor to keep from children.
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code ec;
  impl->descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    if (output[0] >= 0) ::close(output[0]);
    return give_up(Error::FromCode(ec, "watch process"));
  }
  impl->pidfd = fd;
  impl->leads_group = options.own_process_group;
  std::shared_ptr<Process> process(new Process(*pid, std::move(impl)));
  if (output[0] >= 0) {
    // Room for a moment of output while the supervisor is busy (the system's default is 64 KiB;
    // an unprivileged process may ask for up to 1 MiB). A refusal leaves the default.
    (void)::fcntl(output[0], F_SETPIPE_SZ, kOutputPipeSize);
    auto pipe = std::make_unique<OutputPipe::Impl>(options.output_executor ? options.output_executor
                                                                           : executor);
    pipe->stream.assign(output[0], ec);
    if (ec) {
      ::close(output[0]);
      process.reset();
      return give_up(Error::FromCode(ec, "watch output"));
    }
    process->output_ = std::make_unique<OutputPipe>(std::move(pipe));
  }
  return process;
}

std::unique_ptr<OutputPipe> Process::TakeOutput() { return std::move(output_); }

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputPipe::~OutputPipe() = default;

net::awaitable<Result<size_t>> OutputPipe::ReadSome(char* buffer, size_t size) {
  auto [ec, n] = co_await impl_->stream.async_read_some(net::buffer(buffer, size),
                                                        net::as_tuple(net::use_awaitable));
  if (ec == net::error::eof) co_return size_t{0};
  if (ec) co_return Error::FromCode(ec, "read output");
  co_return n;
}

Result<> Process::Interrupt() const {
  if (impl_->leads_group) {
    std::lock_guard lock(impl_->reap_mu);
    if (impl_->reaped) return Error::Format("os: process already finished");
    if (::kill(-pid_, SIGINT) == 0) return Ok();
    // ESRCH: the group is gone but for a leader that has ended and awaits reaping.
    if (errno != ESRCH) return Error::FromErrno(errno, "signal");
  }
  if (::pidfd_send_signal(impl_->pidfd, SIGINT, nullptr, 0) != 0) {
    if (errno == ESRCH) return Error::Format("os: process already finished");
    return Error::FromErrno(errno, "signal");
  }
  return Ok();
}

Result<> Process::Kill() const {
  if (::pidfd_send_signal(impl_->pidfd, SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return Error::Format("os: process already finished");
    return Error::FromErrno(errno, "signal");
  }
  return Ok();
}

net::awaitable<Result<ExitStatus>> Process::Wait() {
  using namespace net::experimental::awaitable_operators;
  // A readiness notification is only a hint: the process has ended when waitid says so, and
  // until then this waits again.
  bool notified = true;  // false once the descriptor cannot be watched: the recheck alone serves
  for (;;) {
    Result<std::optional<ExitStatus>> reaped = std::optional<ExitStatus>();
    {
      std::lock_guard lock(impl_->reap_mu);
      reaped = TryReap(impl_->pidfd);
      if (reaped && *reaped) impl_->reaped = true;
    }
    if (!reaped) co_return reaped.error();
    if (*reaped) co_return **reaped;
    impl_->timer.expires_after(kExitRecheck);
    if (notified) {
      auto outcome =
          co_await (impl_->descriptor.async_wait(net::posix::stream_descriptor::wait_read,
                                                 net::as_tuple(net::use_awaitable)) ||
                    impl_->timer.async_wait(net::as_tuple(net::use_awaitable)));
      if (outcome.index() == 0) {
        auto [ec] = std::get<0>(outcome);
        if (ec && ec != net::error::operation_aborted) notified = false;
      }
    } else {
      co_await impl_->timer.async_wait(net::as_tuple(net::use_awaitable));
    }
  }
}

bool IsTransientSpawnFailure(const Error& error) {
  const std::error_code& code = error.code();
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return false;
  }
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

bool ChildrenEndWithThisProcess() { return false; }

Result<> RunAndWait(const SpawnOptions& options) {
  SpawnRequest request(options);
  auto pid = request.Start();
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait");
  }
  ExitStatus exit = FromWaitStatus(status);
  if (!exit.Success()) return Error::Format("{}", exit.Text());
  return Ok();
}

std::optional<std::filesystem::path> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace msup::platform
