// Child processes for tests: fork/exec with pipes for stdout and stderr.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tovrik::test {
namespace {

using Clock = std::chrono::steady_clock;

// Forks and runs the program, handing back its pid and the read ends of its stdout and stderr
// pipes. A failure before the fork is complete throws here. A failure in the child shows up later,
// as exit status 127.
int spawn(const std::string& program, const std::vector<std::string>& args,
          const ProcessOptions& options, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of any program started later. Another child that
  // inherited a write end would hold off EOF here for as long as it lived. The dup2 copies made
  // below don't carry the flag, so the child's 1 and 2 survive execv.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child leads a process group of its own, so stop() can signal -pid and reach whatever the
    // child has started as well.
    setpgid(0, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string argv0 = options.argv0.empty() ? program : options.argv0;
    argv.push_back(argv0.data());
    // execv takes non-const char pointers, so the arguments are copied; both `argv0` and `copy`
    // must stay alive until the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never report EOF.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd = outPipe[0];
  errFd = errPipe[0];
  fcntl(outFd, F_SETFL, O_NONBLOCK);
  fcntl(errFd, F_SETFL, O_NONBLOCK);
  return pid;
}

// Reads what is available from both pipes, waiting at most `ms`. Closes a pipe at EOF.
void pumpPipes(int& outFd, int& errFd, std::string& out, std::string& err, int ms) {
  // poll ignores a negative descriptor, so a closed pipe can stay in the array. With both closed
  // the call simply sleeps for `ms`, which still paces the loops that call it.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int n = poll(fds, 2, ms);
  if (n <= 0) return;
  char buf[8192];
  int* fdp[2] = {&outFd, &errFd};
  std::string* sinks[2] = {&out, &err};
  for (int i = 0; i < 2; ++i) {
    if (*fdp[i] < 0) continue;
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (;;) {
      ssize_t r = read(*fdp[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, r);
        continue;
      }
      // EOF or a real error closes the pipe and marks it -1 for the callers. EAGAIN means drained
      // for now, and after EINTR the rest is left for the next pump.
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(*fdp[i]);
        *fdp[i] = -1;
      }
      break;
    }
  }
}

// An exit with 3 gives exitStatus 3 and signal 0; a death by SIGKILL leaves exitStatus at -1 and
// sets signal to 9.
void fillResult(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/bin";
  size_t start = 0;
  // An empty PATH entry means the current directory. With PATH unset, `dirs` is ":/usr/bin", so
  // "." is tried first and /usr/bin second. After the last entry `start` becomes size + 1, which
  // ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  BackgroundProcess p(program, args, options);
  auto deadline = Clock::now() + options.timeout;
  // The body is empty because running() does the work: it waits up to 10 ms for output and drains
  // the pipes. Without the draining, a child with much to print would block on a full pipe and run
  // into the time-out.
  while (p.running() && Clock::now() < deadline) {
  }
  bool timedOut = p.running();
  // For a child that has already ended this sends no signal and only gathers the remaining output.
  ProcessResult r = p.stop(SIGKILL, std::chrono::seconds(10));
  r.timedOut = timedOut;
  return r;
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  pid_ = spawn(program, args, options, outFd_, errFd_);
}

BackgroundProcess::~BackgroundProcess() {
  if (!status_) stop(SIGKILL, std::chrono::seconds(10));
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void BackgroundProcess::pump(int ms) {
  pumpPipes(outFd_, errFd_, out_, err_, ms);
}

void BackgroundProcess::reap(bool block) {
  // The status can be collected only once, and the pid may belong to another process afterwards,
  // so a second call must not wait again.
  if (status_) return;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) status_ = st;
}

std::string BackgroundProcess::out() {
  pump(0);
  return out_;
}

std::string BackgroundProcess::err() {
  pump(0);
  return err_;
}

// `collected` and `fd` are references to members that pump() changes, so each turn sees the new
// text and notices when the pipe becomes -1.
bool BackgroundProcess::waitForText(const std::string& collected, const int& fd,
                                    const std::string& text, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    pump(50);
    if (collected.find(text) != std::string::npos) return true;
    // The end of the child alone is not enough: its last bytes may still be in the pipe, or a
    // process it started may still be writing.
    if (!running() && fd < 0) break;  // nothing more can come
  }
  pump(0);
  return collected.find(text) != std::string::npos;
}

bool BackgroundProcess::waitForOut(const std::string& text, std::chrono::milliseconds deadline) {
  return waitForText(out_, outFd_, text, deadline);
}

bool BackgroundProcess::waitForErr(const std::string& text, std::chrono::milliseconds deadline) {
  return waitForText(err_, errFd_, text, deadline);
}

bool BackgroundProcess::running() {
  pump(10);
  reap(false);
  return !status_;
}

ProcessResult BackgroundProcess::stop(int signal, std::chrono::milliseconds grace) {
  reap(false);
  if (!status_) {
    // The group signal fails if the child hasn't reached its setpgid yet, so the pid is signalled
    // as well.
    kill(-pid_, signal);
    kill(pid_, signal);
    auto until = Clock::now() + grace;
    while (!status_ && Clock::now() < until) {
      // Keeps reading during the grace period, so a child writing its last output can't hang on a
      // full pipe.
      pump(20);
      reap(false);
    }
    if (!status_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      // SIGKILL can't be caught or ignored, so this wait may block. It also ensures that `status_`
      // is set when it is read below.
      reap(true);
    }
  }
  // Collect what is left in the pipes (bounded: a grandchild may still hold them open).
  auto until = Clock::now() + std::chrono::seconds(2);
  while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < until) pump(50);
  ProcessResult r;
  fillResult(*status_, r);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessOptions controllerOptions(const std::string& cwd, const std::string& serialDir) {
  ProcessOptions o;
  o.cwd = cwd;
  o.argv0 = "tovrik";
  o.env["TOVRIK_SERIAL_DIR"] = serialDir;
  return o;
}

std::string httpdFlag(int port) {
  return "-httpd=127.0.0.1:" + std::to_string(port) + "/gl";
}

}  // namespace tovrik::test
