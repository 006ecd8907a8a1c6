// A real redis-server for tests: private, without persistence, on a free loopback port,
// optionally with a password or as the replica of another; it can be stopped, restarted on
// the same port, and frozen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tovrik::test {

class RedisServer {
 public:
  // Starts the server and waits until it answers PING; throws when it cannot.
  explicit RedisServer(std::string password = "");
  // The same, as a replica of the server on loopback port `primaryPort` (with its password).
  RedisServer(std::string password, int primaryPort);
  ~RedisServer();  // kills it
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }  // host:port
  int port() const { return port_; }
  const std::string& password() const { return password_; }

  // Kills the server at once, as a crash would; its data is gone.
  void stop();
  // Starts it again on the same port and waits until it answers.
  void start();
  // Freezes and thaws the process (SIGSTOP/SIGCONT): connections stay open but unanswered.
  void pause();
  void resume();

  // Runs one command on a connection of its own (authenticated, on database `db`) and
  // returns the reply as text: a string or status as it is, an integer in decimal, "(nil)",
  // "(error) " and the message, an array as its elements inside "[" "]" split by spaces.
  // Throws when the server cannot be reached.
  std::string run(const std::vector<std::string>& args, int db = 0) const;

 private:
  bool launch();  // false when the server ended before answering (e.g. port taken)
  TempDir dir_;
  std::string password_;
  int primaryPort_ = 0;  // 0: no replica
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// One command on a fresh connection to the Redis server or sentinel on loopback `port`
// (authenticated when `password` is not empty, on database `db`), its reply as
// RedisServer::run gives it. Throws when the port does not answer.
std::string runOn(int port, const std::string& password, int db,
                  const std::vector<std::string>& args);

// Publishes `payload` on `channel` over and over, since a subscription may still be on its
// way or the server on its way back, until `done` holds: by default until the server counts
// a subscriber that has the message. False when `deadline` passes first.
bool publishUntil(const RedisServer& redis, const std::string& channel, const std::string& payload,
                  const std::function<bool()>& done = {},
                  std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace tovrik::test
