// The fetch program run as a child process: the request written to its standard input, the
// answer read from its standard output against a deadline and the stop token.
#include "platform/web_get.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/os_error.h"

#ifndef TOVRIK_LIBEXEC_FROM_BIN
#define TOVRIK_LIBEXEC_FROM_BIN "../libexec/tovrik"
#endif

extern char** environ;

namespace tovrik {

namespace {

using Failure = WebGetAnswer::Failure;
using SteadyClock = std::chrono::steady_clock;

// How often a wait for the program looks at the stop token.
constexpr std::chrono::milliseconds kStopCheck{100};

WebGetAnswer failed(Failure f, std::string what) {
  WebGetAnswer a;
  a.failure = f;
  a.error = std::move(what);
  return a;
}

class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose both ends close on exec; the child gets its ends through dup2.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// The request as the program reads it: four lines.
std::string requestText(const WebGetRequest& r) {
  return r.base + '\n' + r.target + '\n' + std::to_string(r.connectTimeout.count()) + '\n' +
         std::to_string(r.readTimeout.count()) + '\n';
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The child starts with every signal at its default and none blocked (the controller blocks
// its stop signals for the thread that waits for them), and with no descriptor of the
// controller but the two pipe ends: a serial port or a listening socket must not outlive
// the controller in a fetch that is still running.
int spawnProgram(const std::string& program, int stdinFd, int stdoutFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string exitText(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

// "status <code>\n<body>" or "error <kind> <what>\n" as the program writes them.
WebGetAnswer parseOutput(const std::string& out, int exitStatus) {
  const size_t eol = out.find('\n');
  if (eol == std::string::npos) {
    return failed(Failure::Request, std::string(kWebGetProgramName) + " gave no answer (" +
                                        exitText(exitStatus) + ")");
  }
  std::string_view head(out.data(), eol);
  constexpr std::string_view kStatus = "status ", kRead = "error read ", kError = "error request ";
  if (head.substr(0, kRead.size()) == kRead) {
    return failed(Failure::Read, std::string(head.substr(kRead.size())));
  }
  if (head.substr(0, kError.size()) == kError) {
    return failed(Failure::Request, std::string(head.substr(kError.size())));
  }
  if (head.substr(0, kStatus.size()) == kStatus && WIFEXITED(exitStatus) &&
      WEXITSTATUS(exitStatus) == 0) {
    const std::string code(head.substr(kStatus.size()));
    if (code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos) {
      WebGetAnswer a;
      a.status = std::stoi(code);
      a.body = out.substr(eol + 1);
      return a;
    }
  }
  return failed(Failure::Request, std::string(kWebGetProgramName) + " gave an unreadable answer (" +
                                      exitText(exitStatus) + ")");
}

}  // namespace

std::string webGetProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : webGetProgramFor(self.string());
}

std::string webGetProgramFor(const std::string& executable) {
  const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  for (auto candidate :
       {dir / kWebGetProgramName, dir / TOVRIK_LIBEXEC_FROM_BIN / kWebGetProgramName}) {
    candidate = candidate.lexically_normal();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

WebGetAnswer webGet(const std::string& program, const WebGetRequest& request,
                    std::stop_token stop) {
  if (program.empty()) {
    return failed(Failure::Request, std::string("no ") + kWebGetProgramName + " program found");
  }
  if (hasLineBreak(request.base) || hasLineBreak(request.target)) {
    return failed(Failure::Request, "line break in the request");
  }
  const std::string text = requestText(request);
  Fd inRead, inWrite, outRead, outWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite)) {
    return failed(Failure::Request, "pipe: " + errnoText(errno));
  }
  // The request is a few hundred bytes and fits the pipe whole: written before the program
  // starts, so no write can block on it or meet a program that already ended.
  if (text.size() > PIPE_BUF) return failed(Failure::Request, "request too long");
  if (::write(inWrite.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return failed(Failure::Request, "write: " + errnoText(errno));
  }
  inWrite.reset();

  pid_t pid = 0;
  if (int rc = spawnProgram(program, inRead.get(), outWrite.get(), pid); rc != 0) {
    return failed(Failure::Request, program + ": " + errnoText(rc));
  }
  inRead.reset();
  outWrite.reset();

  const auto deadline =
      SteadyClock::now() + request.connectTimeout + request.readTimeout + kWebGetGrace;
  std::string out;
  std::optional<WebGetAnswer> cut;  // why the program was ended before its answer was whole
  char buf[16 * 1024];
  for (;;) {
    if (stop.stop_requested()) {
      cut = failed(Failure::Stopped, "stopped");
      break;
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      cut = failed(Failure::Read, "no whole answer in time");
      break;
    }
    pollfd p{outRead.get(), POLLIN, 0};
    const auto wait = std::min<SteadyClock::duration>(left, kStopCheck);
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) {
      cut = failed(Failure::Request, "poll: " + errnoText(errno));
      break;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      cut = failed(Failure::Request, "read: " + errnoText(errno));
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kWebGetMaxBody + 64) {
      cut =
          failed(Failure::Read, "answer longer than " + std::to_string(kWebGetMaxBody) + " bytes");
      break;
    }
  }
  if (cut) ::kill(pid, SIGKILL);
  outRead.reset();
  const int status = reap(pid);
  if (cut) return *cut;
  WebGetAnswer answer = parseOutput(out, status);
  if (answer.body.size() > kWebGetMaxBody) {
    return failed(Failure::Read, "answer longer than " + std::to_string(kWebGetMaxBody) + " bytes");
  }
  return answer;
}

}  // namespace tovrik
