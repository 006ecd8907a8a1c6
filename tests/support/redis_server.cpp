// The redis-server fixture. It talks to the server with hiredis directly, so a fault in our
// own client cannot hide behind the fixture.
#include "support/redis_server.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/checks.h"
#include "support/ports.h"
#include "support/process.h"

namespace tovrik::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadyDeadline = std::chrono::seconds(20);
// The constructor draws a fresh port for each try, because another process may take a free port
// before redis-server binds it.
constexpr int kPortTries = 5;

std::string serverBinary() {
  std::string path = findProgram("redis-server");
  if (path.empty())
    throw std::runtime_error("redis-server not found (scripts/deps.sh installs it)");
  return path;
}

std::string render(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::string out = "[";
      for (size_t i = 0; i < r->elements; ++i) {
        if (i) out += ' ';
        out += render(r->element[i]);
      }
      return out + "]";
    }
    default:
      return "(nil)";
  }
}

}  // namespace

std::string runOn(int port, const std::string& password, int db,
                  const std::vector<std::string>& args) {
  timeval tv{2, 0};
  // The 2 s limit covers connecting and the 5 s set below covers the commands. A server frozen by
  // pause() can still accept a connection through the kernel, so without the second limit a
  // command to it would hang instead of throwing.
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (!c || c->err) {
    std::string why = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    throw std::runtime_error("redis fixture: cannot connect: " + why);
  }
  redisSetTimeout(c, timeval{5, 0});
  auto send = [&](const std::vector<std::string>& a) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& s : a) {
      // Pointers and lengths are passed separately so that spaces, empty strings and zero bytes
      // inside an argument reach the server unchanged.
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // A null reply is a connection failure or time-out, after which hiredis cannot reuse the
    // context. It is freed here because the exception leaves runOn past the redisFree at its end.
    if (!reply) {
      std::string why = c->errstr;
      redisFree(c);
      throw std::runtime_error("redis fixture: " + why);
    }
    std::string text = render(reply);
    freeReplyObject(reply);
    return text;
  };
  if (!password.empty()) send({"AUTH", password});
  // A new connection starts on database 0, so SELECT is skipped for it. This also lets the same
  // function talk to a sentinel, which has no databases to select.
  if (db > 0) send({"SELECT", std::to_string(db)});
  std::string out = send(args);
  redisFree(c);
  return out;
}

RedisServer::RedisServer(std::string password) : RedisServer(std::move(password), 0) {}

RedisServer::RedisServer(std::string password, int primaryPort)
    : password_(std::move(password)), primaryPort_(primaryPort) {
  for (int i = 0; i < kPortTries; ++i) {
    port_ = freePort();
    // False means the process ended early, and the loop moves to another port. A process that
    // keeps running without answering makes launch() throw instead, which ends the constructor
    // with no further try.
    if (launch()) return;
  }
  throw std::runtime_error("redis fixture: redis-server did not start");
}

RedisServer::~RedisServer() {
  if (process_) {
    // A process frozen by pause() cannot act on a catchable signal until it is continued, so it is
    // thawed before its owner is destroyed.
    kill(process_->pid(), SIGCONT);
    process_.reset();
  }
}

bool RedisServer::launch() {
  // A configuration file, even an empty one, lets a sentinel that promotes the server
  // rewrite it as it does on a plant.
  const std::string conf = dir_.file("redis.conf");
  // An existing file is left alone, so what a sentinel wrote into it survives stop() and start().
  if (!fileExists(conf)) dir_.write("redis.conf", "");
  std::vector<std::string> args{
      conf,         "--port", std::to_string(port_), "--bind",    "127.0.0.1",
      "--save",     "",       "--appendonly",        "no",        "--daemonize",
      "no",         "--dir",  dir_.path(),           "--logfile", dir_.file("redis.log"),
      "--loglevel", "warning"};
  if (!password_.empty()) {
    // One password serves both directions: clients must give it to this server, and this server
    // gives it to its primary. A replica and its primary therefore need the same one.
    args.insert(args.end(), {"--requirepass", password_, "--masterauth", password_});
  }
  // Passed at each launch, so a replica that was promoted and then restarted is again told to
  // follow its first primary.
  if (primaryPort_ > 0)
    args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(primaryPort_)});
  process_ = std::make_unique<BackgroundProcess>(serverBinary(), args);
  auto deadline = Clock::now() + kReadyDeadline;
  while (Clock::now() < deadline) {
    try {
      // Errors while the socket is not yet open are swallowed and the loop polls again after 20
      // ms. PONG shows that the server answers, not that a replica has finished its sync; a caller
      // that needs the data must wait for that itself.
      if (runOn(port_, password_, 0, {"PING"}) == "PONG") return true;
    } catch (const std::exception&) {
    }
    if (!process_->running()) {
      process_.reset();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis fixture: no answer to PING on port " + std::to_string(port_));
}

void RedisServer::stop() {
  if (!process_) return;
  kill(process_->pid(), SIGCONT);
  process_->stop(SIGKILL);
  // With process_ null, pause(), resume() and a second stop() do nothing until start() launches a
  // new process.
  process_.reset();
}

void RedisServer::start() {
  stop();
  // The port is ours by now; a brief retry covers a slow release of the old socket.
  if (!waitFor([&] { return launch(); }, kReadyDeadline))
    throw std::runtime_error("redis fixture: cannot restart on port " + std::to_string(port_));
}

void RedisServer::pause() {
  if (process_) kill(process_->pid(), SIGSTOP);
}

void RedisServer::resume() {
  if (process_) kill(process_->pid(), SIGCONT);
}

std::string RedisServer::run(const std::vector<std::string>& args, int db) const {
  return runOn(port_, password_, db, args);
}

bool publishUntil(const RedisServer& redis, const std::string& channel, const std::string& payload,
                  const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  return waitFor(
      [&] {
        // PUBLISH replies with the number of receivers. The text stays empty when the server could
        // not be reached, which counts as not delivered and leads to another try.
        std::string receivers;
        try {
          receivers = redis.run({"PUBLISH", channel, payload});
        } catch (const std::exception&) {
        }
        // The condition is checked after a publish attempt, so the payload goes out at least once
        // even if it already holds, and a subscriber may get it several times.
        if (done) return done();
        return !receivers.empty() && receivers != "0";
      },
      deadline);
}

}  // namespace tovrik::test
