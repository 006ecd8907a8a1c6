// Runs a child process with its own arguments, working directory and environment, and
// captures what it writes. Used by the tests that drive the built controller.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrik::test {

struct ProcessResult {
  int exitStatus = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, 0 if it exited
  bool timedOut = false;  // killed by us at the deadline
  std::string out, err;   // captured standard output and error
};

struct ProcessOptions {
  std::string cwd;                         // empty: the current directory
  std::map<std::string, std::string> env;  // added to (or replacing in) our own
  std::chrono::milliseconds timeout{30000};
  std::string argv0;  // name the program is invoked as
};

// The program `name` found on PATH (then in /usr/bin), or empty text.
std::string findProgram(const std::string& name);

// Runs to the end (or to the time-out, then kills it) and returns what it printed.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A child that keeps running while the test talks to it; its output is collected in the
// background and can be waited for.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  ~BackgroundProcess();  // kills and reaps the child
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  std::string out();  // standard output so far
  std::string err();  // standard error so far
  // Waits until standard output contains `text`; false at the deadline.
  bool waitForOut(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Is it still running?
  bool running();
  // Sends a signal and waits for the end; returns the result so far.
  ProcessResult stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  void pump(int ms);
  // Waits until `collected` (filled by pump from `fd`) contains `text`.
  bool waitForText(const std::string& collected, const int& fd, const std::string& text,
                   std::chrono::milliseconds deadline);
  void reap(bool block);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// The built controller as the tests start it: in `cwd`, invoked as "tovrik", its serial ports
// looked up in `serialDir`.
ProcessOptions controllerOptions(const std::string& cwd, const std::string& serialDir);
// The flag that puts its HTTP service on loopback `port` under "/gl", never on port 80.
std::string httpdFlag(int port);

}  // namespace tovrik::test
