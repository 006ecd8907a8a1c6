// Pseudo-terminal pairs standing in for serial adapters: the slave end is what the code
// under test opens as "COMn" (through a link in a directory named by TOVRIK_SERIAL_DIR),
// the master end is the test's side of the wire, read and written with deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tovrik::test {

using Bytes = std::vector<uint8_t>;

class PtyPair {
 public:
  // Opens the pair and puts the line in raw mode. The test keeps a slave descriptor of its
  // own open, so the master end sees no hang-up while the code under test closes and
  // reopens the port, and so pending input can be counted.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }
  int slaveFd() const { return slave_; }

  // Creates the link dir/name pointing at the slave; returns its path.
  std::string linkAs(const std::string& dir, const std::string& name) const;

  void write(const Bytes& bytes);
  // Reads until `n` bytes have come or `deadline` has passed; returns what came.
  Bytes read(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Everything that arrives within `span`.
  Bytes readFor(std::chrono::milliseconds span);
  // Bytes written to the master that still wait on the slave side for a reader.
  size_t slavePending() const;
  bool waitSlavePending(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Closes the master end: whoever holds the slave sees a hang-up. Call it from the thread
  // that reads the master, so that no read is left on a closed descriptor.
  void hangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// A device babbling on the line: writes bytes to the master end whenever the line has room,
// from a thread of its own, until stop() or the end of the object; never blocks past that.
class Babbler {
 public:
  explicit Babbler(PtyPair& pty);
  ~Babbler();
  Babbler(const Babbler&) = delete;
  Babbler& operator=(const Babbler&) = delete;
  void stop();

 private:
  std::atomic<bool> babbling_{true};
  std::thread thread_;
};

// A temporary directory of port links, made the serial directory of this process
// (TOVRIK_SERIAL_DIR) for the life of the object; the previous value is restored after.
class SerialDir {
 public:
  SerialDir();
  ~SerialDir();
  SerialDir(const SerialDir&) = delete;
  SerialDir& operator=(const SerialDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  // A new pty pair linked as `name` ("COM3").
  PtyPair& add(const std::string& name);
  // A plain file under `name`, which is not a terminal.
  std::string addFile(const std::string& name);
  // Takes the port away as an unplugged adapter goes: the link disappears and the pair is
  // closed, so whoever holds the port sees a hang-up. Stop any board played on it first.
  void remove(const std::string& name);

 private:
  TempDir dir_;
  bool hadPrevious_ = false;
  std::string previous_;
  std::map<std::string, std::unique_ptr<PtyPair>> ptys_;
};

// Two ptys joined by socat, linked as dir/a and dir/b: what one end writes the other reads.
class SocatPair {
 public:
  SocatPair(const std::string& dir, const std::string& a, const std::string& b);
  ~SocatPair();
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;
  bool running() { return proc_->running(); }

 private:
  std::unique_ptr<BackgroundProcess> proc_;
};

// The socat program found on PATH, or empty.
std::string socatPath();

}  // namespace tovrik::test
