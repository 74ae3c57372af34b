#pragma once
// Instances' captured output (servers.yml log.instances): each instance's standard output and
// error, line by line, into its own rotating file (servers/SERVER_NN/logs/output.log) and onto
// the supervisor's standard error after the instance's name ("[Server 1] ..."), with its last
// lines kept for the status page.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logs/line_tail.h"
#include "logs/rotating_file.h"

namespace msup::platform {
class OutputPipe;
}

namespace msup::core {

// Text waiting for one writer that may be slow (a disk, standard error), bounded: what does not
// fit is dropped whole lines at a time and counted, so that the reader never waits for the
// writer. The writing runs on the outlet's executor, one batch at a time. Safe for concurrent
// use.
class Outlet {
 public:
  // `write` gets whole lines; `dropped(n)` is told, before the next write, how many lines were
  // dropped since it was last told.
  Outlet(boost::asio::any_io_executor executor, size_t limit,
         std::function<void(std::string_view)> write, std::function<void(uint64_t)> dropped);

  // Takes `count` whole lines, each after `prefix`, or drops them all when they do not fit.
  // `owner` keeps whatever holds this outlet alive until the write has run.
  void Add(std::string_view lines, size_t count, std::shared_ptr<const void> owner,
           std::string_view prefix = {});
  // The same for a batch the caller gives up: when nothing waits, the batch itself becomes the
  // waiting text (no copy) and `lines` is left empty.
  void Take(std::string& lines, size_t count, std::shared_ptr<const void> owner);
  uint64_t DroppedLines() const;
  // True while lines wait or are being written.
  bool Busy() const;

 private:
  void Drain();

  const boost::asio::any_io_executor executor_;
  const size_t limit_;
  const std::function<void(std::string_view)> write_;
  const std::function<void(uint64_t)> dropped_;
  mutable std::mutex mu_;
  std::string pending_;         // Guarded by mu_.
  bool scheduled_ = false;      // Guarded by mu_: a Drain is queued or running.
  uint64_t dropped_lines_ = 0;  // Guarded by mu_: in all.
  uint64_t unnoted_ = 0;        // Guarded by mu_: not yet told.
};

class OutputWriter;

// One instance's output, shared by the instance's successive processes. Safe for concurrent use.
class InstanceOutput : public std::enable_shared_from_this<InstanceOutput> {
 public:
  // Reads `pipe` (made on ReaderExecutor()) in a task of its own until every holder of its
  // writing end has closed it, so that what the process wrote just before it ended is read
  // too. The file is written in the order lines arrive, also when a restarted process writes
  // while the pipe of the one before is read to its end.
  void Capture(std::unique_ptr<platform::OutputPipe> pipe);
  // Where the pipes are read (OutputWriter's reader).
  boost::asio::any_io_executor ReaderExecutor() const;

  // The last lines (logs::LineTail), oldest first.
  std::vector<std::string> Tail() const { return tail_.Lines(); }
  // Lines that did not reach the file: the disk did not keep up, or the file could not be
  // written.
  uint64_t DroppedLines() const;
  // True while a pipe is read or lines wait for the file.
  bool Busy() const;

  const std::filesystem::path& file() const { return file_.path(); }

 private:
  friend class OutputWriter;
  InstanceOutput(int64_t number, std::filesystem::path file, logs::Rotation rotation,
                 OutputWriter& writer);
  // One batch of whole lines, read from a pipe; `lines` may be taken (left empty).
  void Pass(std::string& lines, size_t count);

  const int64_t number_;
  const std::string prefix_;  // "[Server 1] "
  OutputWriter& writer_;
  logs::RotatingFile file_;
  logs::LineTail tail_;
  Outlet to_file_;
  std::atomic<int> reading_{0};
};

// Reads and writes captured instance output: every instance's pipe is read on `reader` (a loop
// that never blocks), the files are written on `files`, and standard error on a thread of the
// writer's own, so that neither a slow disk nor a slow standard error holds up an instance or the
// other, and none of it runs on the front's event loops. Must outlive every InstanceOutput it
// made, and the executors must outlive it.
class OutputWriter {
 public:
  // What waits for the file of one instance, and for standard error, at most.
  static constexpr size_t kPendingLimit = size_t{4} << 20;

  OutputWriter(logs::Rotation rotation, boost::asio::any_io_executor reader,
               boost::asio::any_io_executor files);
  // Writes what waits for standard error, then ends its thread. (Reading ends with the reader's
  // tasks; what waits for the files is written by their executor.)
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // The output of instance `number`, into `file` (its folder made when missing).
  std::shared_ptr<InstanceOutput> ForInstance(int64_t number, std::filesystem::path file);

  // Lines not shown on standard error because it did not keep up.
  uint64_t EchoDroppedLines() const { return echo_.DroppedLines(); }

 private:
  friend class InstanceOutput;
  const logs::Rotation rotation_;
  const boost::asio::any_io_executor reader_;
  const boost::asio::any_io_executor files_;
  boost::asio::thread_pool echo_thread_{1};
  Outlet echo_;
};

}  // namespace msup::core
