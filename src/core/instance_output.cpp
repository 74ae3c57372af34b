#include "core/instance_output.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logs/line_splitter.h"
#include "platform/process.h"
#include "util/log.h"

namespace msup::core {

namespace net = boost::asio;

namespace {

// One read from a pipe: at first kFirstReadSize, doubled after each read that filled it, up to
// what the pipe holds (1 MiB where the system grants it); so an instance that writes little
// costs little memory.
constexpr size_t kFirstReadSize = size_t{64} << 10;
constexpr size_t kReadSize = size_t{1} << 20;
// After a read that emptied the pipe, the next waits this long, so that a fast writer's output
// is read in large pieces rather than a little at every write: each read, and each hand-over to
// the writing threads, costs about the same whatever its size. The pipe holds 1 MiB, so an
// instance writes into it meanwhile unless it writes more than 100 MB/s, and then it waits for
// at most this long.
constexpr auto kGatherPause = std::chrono::milliseconds(10);

// A report of trouble with an instance's output file, on standard error only (never into the
// supervisor's own log file, which may be on the same failing disk).
logs::TroubleReport FileTrouble(int64_t number) {
  return [number](std::string_view what, const Error& error) {
    log::WriteToStandardErrorOnly(log::Level::kError, fmt::format("{} of server {}", what, number),
                                  {{"error", error.message()}});
  };
}

}  // namespace

Outlet::Outlet(net::any_io_executor executor, size_t limit,
               std::function<void(std::string_view)> write, std::function<void(uint64_t)> dropped)
    : executor_(std::move(executor)),
      limit_(limit),
      write_(std::move(write)),
      dropped_(std::move(dropped)) {}

void Outlet::Add(std::string_view lines, size_t count, std::shared_ptr<const void> owner,
                 std::string_view prefix) {
  if (lines.empty()) return;
  {
    std::lock_guard lock(mu_);
    const size_t size = lines.size() + count * prefix.size();
    if (pending_.size() + size > limit_) {
      dropped_lines_ += count;
      unnoted_ += count;
      return;
    }
    if (prefix.empty()) {
      pending_.append(lines);
    } else {
      // Straight into the waiting text: no copy of the batch is made for the prefixes.
      pending_.reserve(pending_.size() + size);
      while (!lines.empty()) {
        const size_t end = lines.find('\n') + 1;  // every line ends in one
        pending_.append(prefix);
        pending_.append(lines.substr(0, end));
        lines.remove_prefix(end);
      }
    }
    if (scheduled_) return;
    scheduled_ = true;
  }
  net::post(executor_, [this, owner = std::move(owner)] { Drain(); });
}

void Outlet::Take(std::string& lines, size_t count, std::shared_ptr<const void> owner) {
  {
    std::lock_guard lock(mu_);
    if (!pending_.empty() || lines.size() > limit_) {
      // Added as a copy (or dropped) as any other batch.
    } else {
      pending_.swap(lines);
      lines.clear();
      if (scheduled_) return;
      scheduled_ = true;
      net::post(executor_, [this, owner = std::move(owner)] { Drain(); });
      return;
    }
  }
  Add(lines, count, std::move(owner));
}

void Outlet::Drain() {
  std::string batch;
  for (;;) {
    uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      // The buffers change places: the reader fills the one the last write emptied.
      batch.clear();
      batch.swap(pending_);
      dropped = std::exchange(unnoted_, 0);
      if (batch.empty() && dropped == 0) {
        scheduled_ = false;
        return;
      }
    }
    try {
      if (dropped > 0) dropped_(dropped);
      if (!batch.empty()) write_(batch);
    } catch (...) {
      // Out of memory in a write: that batch is lost, the next one is tried.
    }
  }
}

uint64_t Outlet::DroppedLines() const {
  std::lock_guard lock(mu_);
  return dropped_lines_;
}

bool Outlet::Busy() const {
  std::lock_guard lock(mu_);
  return scheduled_;
}

InstanceOutput::InstanceOutput(int64_t number, std::filesystem::path file, logs::Rotation rotation,
                               OutputWriter& writer)
    : number_(number),
      prefix_(fmt::format("[Server {}] ", number + 1)),
      writer_(writer),
      file_(std::move(file), rotation, FileTrouble(number)),
      to_file_(
          writer.files_, OutputWriter::kPendingLimit,
          [this](std::string_view lines) { file_.Append(lines); },
          [this](uint64_t dropped) {
            log::Warning(fmt::format("Server {} wrote output faster than its log file took it; "
                                     "lines were dropped",
                                     number_),
                         {{"lines", std::to_string(dropped)}});
            file_.Append(fmt::format(
                "[{} lines of output dropped here: the log file did not keep up]\n", dropped));
          }) {}

uint64_t InstanceOutput::DroppedLines() const {
  return to_file_.DroppedLines() + file_.DroppedLines();
}

bool InstanceOutput::Busy() const { return reading_.load() > 0 || to_file_.Busy(); }

void InstanceOutput::Pass(std::string& lines, size_t count) {
  tail_.Add(lines);
  auto self = shared_from_this();
  writer_.echo_.Add(lines, count, self, prefix_);
  to_file_.Take(lines, count, std::move(self));  // last: it may take the batch itself
}

net::any_io_executor InstanceOutput::ReaderExecutor() const { return writer_.reader_; }

void InstanceOutput::Capture(std::unique_ptr<platform::OutputPipe> pipe) {
  if (!pipe) return;
  ++reading_;
  auto read = [](std::shared_ptr<InstanceOutput> self,
                 std::unique_ptr<platform::OutputPipe> pipe) -> net::awaitable<void> {
    std::string buffer(kFirstReadSize, '\0');
    logs::LineSplitter splitter;
    std::string lines;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (bool emptied = false;;) {
      if (emptied) {
        pause.expires_after(kGatherPause);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      }
      auto got = co_await pipe->ReadSome(buffer.data(), buffer.size());
      emptied = got && *got < buffer.size();
      const bool filled = got && *got == buffer.size();
      lines.clear();
      if (!got || *got == 0) {
        if (!got) {
          log::Error(fmt::format("Could not read the output of server {}", self->number_),
                     {{"error", got.error().message()}});
        }
        if (const size_t count = splitter.Finish(lines); count > 0) self->Pass(lines, count);
        break;
      }
      if (const size_t count = splitter.Feed({buffer.data(), *got}, lines); count > 0) {
        self->Pass(lines, count);
      }
      if (filled && buffer.size() < kReadSize) buffer.resize(buffer.size() * 2);
    }
    --self->reading_;
  };
  net::co_spawn(writer_.reader_, read(shared_from_this(), std::move(pipe)), net::detached);
}

OutputWriter::OutputWriter(logs::Rotation rotation, net::any_io_executor reader,
                           net::any_io_executor files)
    : rotation_(rotation),
      reader_(std::move(reader)),
      files_(std::move(files)),
      echo_(
          echo_thread_.get_executor(), kPendingLimit,
          [](std::string_view lines) { log::WriteLinesToSink(lines); },
          [](uint64_t dropped) {
            log::Warning("Instance output was not all shown here: standard error did not keep up",
                         {{"lines", std::to_string(dropped)}});
          }) {}

// join() waits for the writes queued so far.
OutputWriter::~OutputWriter() { echo_thread_.join(); }

std::shared_ptr<InstanceOutput> OutputWriter::ForInstance(int64_t number,
                                                          std::filesystem::path file) {
  return std::shared_ptr<InstanceOutput>(
      new InstanceOutput(number, std::move(file), rotation_, *this));
}

}  // namespace msup::core
