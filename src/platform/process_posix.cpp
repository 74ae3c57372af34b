#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Older C libraries (the portable release builds against one) name no close_range call; the
// kernel headers they come with do.
#if !defined(SYS_close_range) && defined(__NR_close_range)
#define SYS_close_range __NR_close_range
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace msup::platform {
namespace {

// glibc 2.36 has waitid(P_PIDFD) but its idtype_t does not name the value yet.
constexpr int kIdTypePidfd = 3;

// The pidfd calls straight to the kernel (Linux 5.3; waitid on a pidfd 5.4): glibc has
// wrappers only from 2.36 on, and the portable build links 2.31.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// How often Wait looks at the process itself besides its exit notification. The notification
// is edge-triggered and can be missed when the process ends just before the wait is queued;
// this bounds the delay such a miss causes.
constexpr auto kExitRecheck = std::chrono::seconds(1);

// The signals a child starts with at their default action, whatever the supervisor does with
// them.
constexpr int kDefaultSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD};

// The signal a child receives when the thread that started it ends: the spawner's thread lives
// as long as the process, so a child is ended with the supervisor, however the supervisor ends.
constexpr int kParentDeathSignal = SIGKILL;

// The pipe buffer asked for a child's captured output.
constexpr int kOutputPipeSize = 1 << 20;

// Where a child's start failed, as the child reports it through the status pipe.
struct ChildFailure {
  int error = 0;
};

// Everything one start needs, made before the fork: between fork and exec the child of a
// multithreaded process may only make async-signal-safe calls, so it allocates nothing and
// only reads what is prepared here.
class SpawnRequest {
 public:
  // `output_fd`, when not -1, becomes the child's standard output and error.
  explicit SpawnRequest(const SpawnOptions& options, int output_fd = -1)
      : own_group_(options.own_process_group), output_fd_(output_fd) {
    program_ = options.program;
    if (program_.find('/') == std::string::npos) {
      // A bare name is searched on PATH here, as posix_spawnp does in the parent.
      if (auto found = LookPath(program_)) {
        std::error_code ec;
        exec_path_ = std::filesystem::absolute(*found, ec).string();
        if (ec) exec_path_ = found->string();
      }
    } else {
      exec_path_ = program_;  // resolved inside the working folder, after the change into it
    }
    if (!options.working_dir.empty()) working_dir_ = options.working_dir.string();
    if (!options.output_file.empty()) {
      // Opened after the change of folder: a relative name is made absolute first.
      std::error_code ec;
      output_file_ = std::filesystem::absolute(options.output_file, ec).string();
      if (ec) output_file_ = options.output_file.string();
    }
    args_.push_back(options.program);
    for (const auto& arg : options.args) args_.push_back(arg);
    for (auto& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    if (options.environment) {
      env_ = *options.environment;
      for (auto& entry : env_) envp_.push_back(entry.data());
      envp_.push_back(nullptr);
    }
  }

  // Forks and execs the child; returns once it runs the program or has failed to. Call on the
  // spawner's thread only (Spawner::Start), which blocks every signal.
  Result<pid_t> Start() {
    if (exec_path_.empty()) return Error::FromErrno(ENOENT, "fork/exec " + program_);
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      return Error::FromErrno(errno, "fork/exec " + program_);
    }
    parent_ = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(status_pipe[0]);
      RunChild(status_pipe[1]);  // does not return
    }
    const int fork_error = errno;
    ::close(status_pipe[1]);
    if (pid < 0) {
      ::close(status_pipe[0]);
      return Error::FromErrno(fork_error, "fork/exec " + program_);
    }
    // The pipe closes on a successful exec without a byte; a failed start writes its errno.
    ChildFailure failure;
    ssize_t got;
    do {
      got = ::read(status_pipe[0], &failure, sizeof(failure));
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (got == 0) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error::FromErrno(got == sizeof(failure) ? failure.error : EIO, "fork/exec " + program_);
  }

 private:
  // In the child: only async-signal-safe calls on prepared data, then exec. Every signal is
  // blocked (the spawner's thread blocks them all), so no handler of the supervisor runs here.
  [[noreturn]] void RunChild(int status_fd) const noexcept {
    auto fail = [status_fd](int error) {
      ChildFailure failure{error};
      (void)!::write(status_fd, &failure, sizeof(failure));
      ::_exit(127);
    };
    if (own_group_ && ::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) fail(errno);
    // The supervisor may have ended between the fork and the line above: nobody would then
    // send the signal.
    if (::getppid() != parent_) ::_exit(127);
    if (!working_dir_.empty() && ::chdir(working_dir_.c_str()) != 0) fail(errno);
    if (int in = ::open("/dev/null", O_RDONLY); in < 0) {
      fail(errno);
    } else if (in != STDIN_FILENO) {
      if (::dup2(in, STDIN_FILENO) < 0) fail(errno);
      ::close(in);
    }
    if (output_fd_ >= 0) {
      // dup2 leaves the copies without close-on-exec; the pipe's own descriptor is closed with
      // the rest below.
      if (::dup2(output_fd_, STDOUT_FILENO) < 0 || ::dup2(output_fd_, STDERR_FILENO) < 0) {
        fail(errno);
      }
    } else if (!output_file_.empty()) {
      int out = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0) fail(errno);
      if (out != STDOUT_FILENO && ::dup2(out, STDOUT_FILENO) < 0) fail(errno);
      if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail(errno);
      if (out > STDERR_FILENO) ::close(out);
    }
    // The child gets exactly standard input, output and error (and the status pipe until the
    // exec closes it). Every descriptor the supervisor opens is meant to be close-on-exec
    // already; this also covers any that a library opened without the flag.
    CloseDescriptorsFrom(STDERR_FILENO + 1, status_fd);
    // Handlers do not survive the exec anyway; ignored signals would, and a pending one must
    // not run a handler of the supervisor here once the mask is lifted.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      bool reset = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
      for (int wanted : kDefaultSignals) reset = reset || sig == wanted;
      if (reset) ::sigaction(sig, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const* envp = envp_.empty() ? environ : const_cast<char* const*>(envp_.data());
    ::execve(exec_path_.c_str(), const_cast<char* const*>(argv_.data()), envp);
    fail(errno);
    ::_exit(127);  // not reached
  }

  // Closes every descriptor from `first` on but `keep`.
  static void CloseDescriptorsFrom(int first, int keep) noexcept {
    if (keep >= first) {
      if (keep > first) CloseRange(first, keep - 1);
      CloseRange(keep + 1, ~0U);
    } else {
      CloseRange(first, ~0U);
    }
  }
  static void CloseRange(unsigned first, unsigned last) noexcept {
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    struct rlimit limit {};
    unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<unsigned>(limit.rlim_cur)
                       : 65536u;
    for (unsigned fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
  }

  bool own_group_;
  int output_fd_;  // -1: none
  pid_t parent_ = 0;
  std::string program_;
  std::string exec_path_;  // empty: a bare name that is not on PATH
  std::string working_dir_;
  std::string output_file_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
};

// Starts every child from one thread that lives as long as the process: the parent-death
// signal follows the thread that forked, not the process. The thread blocks every signal, so
// none is handled there and each child starts with all of them blocked until its exec.
class Spawner {
 public:
  static Result<pid_t> Start(SpawnRequest& request) { return Instance().Run(request); }

 private:
  struct Job {
    SpawnRequest* request;
    std::promise<Result<pid_t>> done;
  };

  // The spawner of this process. A process forked without an exec (a test does that) has no
  // spawner thread any more: its first start makes a new one.
  static Spawner& Instance() {
    static const bool handlers = [] {
      ::pthread_atfork([] { current_mu.lock(); }, [] { current_mu.unlock(); },
                       [] {
                         current = nullptr;  // the old one's thread did not come along
                         new (&current_mu) std::mutex();
                       });
      return true;
    }();
    (void)handlers;
    std::lock_guard lock(current_mu);
    if (current == nullptr) current = new Spawner();  // never destroyed: it runs to the end
    return *current;
  }

  Spawner() {
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    // Created with every signal blocked, so the thread never has one unblocked.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  Result<pid_t> Run(SpawnRequest& request) {
    Job job{&request, {}};
    auto done = job.done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    ready_.notify_one();
    return done.get();
  }

  void Loop() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      try {
        job->done.set_value(job->request->Start());
      } catch (...) {
        job->done.set_exception(std::current_exception());
      }
    }
  }

  static inline std::mutex current_mu;
  static inline Spawner* current = nullptr;  // Guarded by current_mu.

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job*> jobs_;  // Guarded by mu_.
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
    pid = Spawner::Start(request);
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
  int fd = PidfdOpen(*pid);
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
  if (PidfdSendSignal(impl_->pidfd, SIGINT) != 0) {
    if (errno == ESRCH) return Error::Format("os: process already finished");
    return Error::FromErrno(errno, "signal");
  }
  return Ok();
}

Result<> Process::Kill() const {
  if (impl_->leads_group) {
    std::lock_guard lock(impl_->reap_mu);
    if (impl_->reaped) return Error::Format("os: process already finished");
    if (::kill(-pid_, SIGKILL) == 0) return Ok();
    if (errno != ESRCH) return Error::FromErrno(errno, "signal");
  }
  if (PidfdSendSignal(impl_->pidfd, SIGKILL) != 0) {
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

bool ChildrenEndWithThisProcess() { return true; }

bool EndedOnConsoleEvent(const ExitStatus&) { return false; }

std::chrono::milliseconds ConsoleEventWindow() { return std::chrono::milliseconds(0); }

Result<> RunAndWait(const SpawnOptions& options) {
  SpawnRequest request(options);
  auto pid = Spawner::Start(request);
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
