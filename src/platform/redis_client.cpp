// The Redis client and subscriber on hiredis' blocking API: a small pool of connections with
// a connect back-off, and one reader thread per subscription.
#include "platform/redis_client.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>

namespace tovrik {

namespace {

using Clock = std::chrono::steady_clock;

// Idle connections kept for reuse; more threads than this at once simply make more.
constexpr size_t kMaxIdleConnections = 4;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// hiredis writes with write(2): a server that went away would raise SIGPIPE and end the
// process. The signal is blocked on this thread while we talk to Redis, and one that became
// pending in the meantime is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_, old_;
  bool wasPending_ = false;
};

Error contextError(const redisContext* c, int savedErrno) {
  if (c->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
    return Error::make("redis: i/o timeout");
  return Error::make(std::string("redis: ") + c->errstr);
}

RedisReply toReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(toReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

void appendCommand(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

// A command during connection set-up; a server error reply is an error too.
Error setupCommand(redisContext* c, const std::vector<std::string>& args) {
  appendCommand(c, args);
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) return contextError(c, errno);
  ReplyPtr reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR)
    return Error::make("redis: " + std::string(reply->str, reply->len));
  return {};
}

}  // namespace

// Whether the server is reachable, as the connections of one client and its subscribers last
// found it. The epoch counts the returns: a failure on a connection made, or a connect tried,
// before the latest return is old news (a pooled connection from before a restart, a connect
// that was refused a moment before another one succeeded) and does not make a new outage.
class RedisLink {
 public:
  explicit RedisLink(RedisOnLinkChange onChange) : onChange_(std::move(onChange)) {}

  uint64_t epoch() {
    std::lock_guard lock(mu_);
    return epoch_;
  }
  // A connection was made; returns the epoch it belongs to.
  uint64_t up() {
    std::lock_guard lock(mu_);
    if (state_ != State::kUp) {
      // Told under the lock, so an outage and its return are told in the order they happened.
      if (state_ == State::kDown && onChange_) onChange_(true, Error());
      state_ = State::kUp;
      ++epoch_;
    }
    return epoch_;
  }
  // A connection of `epoch` failed, or a connect tried in `epoch` did.
  void down(uint64_t epoch, const Error& why) {
    std::lock_guard lock(mu_);
    if (state_ == State::kDown || (state_ == State::kUp && epoch < epoch_)) return;
    state_ = State::kDown;
    if (onChange_) onChange_(false, why);
  }

 private:
  enum class State { kUnknown, kUp, kDown };
  std::mutex mu_;
  State state_ = State::kUnknown;
  uint64_t epoch_ = 0;
  const RedisOnLinkChange onChange_;
};

struct RedisEndpoint {
  std::string addr;
  int db = 0;
  std::string password;
  RedisOnConnect onConnect;
  RedisTiming timing;
  std::shared_ptr<RedisLink> link;

  // "host:port", "[v6]:port", or a host alone on the default port; an empty host is the
  // local machine.
  Error split(std::string& host, int& port) const {
    std::string portText = "6379";
    size_t colon = addr.rfind(':');
    if (!addr.empty() && addr.front() == '[') {
      size_t close = addr.find(']');
      if (close == std::string::npos) return Error::make("redis: invalid address " + addr);
      host = addr.substr(1, close - 1);
      if (close + 1 < addr.size()) {
        if (addr[close + 1] != ':') return Error::make("redis: invalid address " + addr);
        portText = addr.substr(close + 2);
      }
    } else if (colon == std::string::npos) {
      host = addr;
    } else {
      host = addr.substr(0, colon);
      portText = addr.substr(colon + 1);
    }
    if (host.empty()) host = "127.0.0.1";
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port <= 0 || port > 65535)
      return Error::make("redis: invalid address " + addr);
    return {};
  }

  // A new connection, authenticated, on the chosen database, announced to the callback.
  std::pair<ContextPtr, Error> connect() const {
    std::string host;
    int port = 0;
    if (Error err = split(host, port)) return {nullptr, err};
    ContextPtr c(redisConnectWithTimeout(host.c_str(), port, toTimeval(timing.connect)));
    if (!c) return {nullptr, Error::make("redis: out of memory")};
    if (c->err) return {nullptr, contextError(c.get(), errno)};
    if (redisSetTimeout(c.get(), toTimeval(timing.command)) != REDIS_OK)
      return {nullptr, contextError(c.get(), errno)};
    SigpipeGuard guard;
    if (!password.empty()) {
      if (Error err = setupCommand(c.get(), {"AUTH", password})) return {nullptr, err};
    }
    if (db > 0) {
      if (Error err = setupCommand(c.get(), {"SELECT", std::to_string(db)})) return {nullptr, err};
    }
    if (onConnect) {
      if (Error err = onConnect()) return {nullptr, err};
    }
    return {std::move(c), Error()};
  }
};

// ---- client ----------------------------------------------------------------------------

struct RedisClient::Conn {
  ContextPtr ctx;
  uint64_t generation = 0;
  // The link's epoch when the connect was tried, and from its first answered exchange on,
  // the epoch that exchange found the server up in.
  uint64_t epoch = 0;
  bool answered = false;
};

RedisClient::RedisClient(std::string addr, int db, std::string password, RedisOnConnect onConnect,
                         RedisTiming timing, RedisOnLinkChange onLinkChange)
    : endpoint_(std::make_shared<RedisEndpoint>(
          RedisEndpoint{std::move(addr), db, std::move(password), std::move(onConnect), timing,
                        std::make_shared<RedisLink>(std::move(onLinkChange))})) {}

RedisClient::~RedisClient() = default;

std::pair<std::unique_ptr<RedisClient::Conn>, Error> RedisClient::acquire() {
  uint64_t generation;
  const uint64_t epoch = endpoint_->link->epoch();
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(conn), Error()};
    }
    // The back-off ends early once a subscriber has found the server back.
    if (Clock::now() < retryAt_ && epoch <= backOffEpoch_) return {nullptr, ErrRedisBackOff};
    generation = generation_;
  }
  ++attempts_;
  auto [ctx, err] = endpoint_->connect();
  if (err) {
    endpoint_->link->down(epoch, err);
    std::lock_guard lock(mu_);
    retryAt_ = Clock::now() + endpoint_->timing.backOff;
    backOffEpoch_ = epoch;
    return {nullptr, err};
  }
  auto conn = std::make_unique<Conn>();
  conn->ctx = std::move(ctx);
  conn->generation = generation;
  conn->epoch = epoch;
  return {std::move(conn), Error()};
}

void RedisClient::release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (conn->generation == generation_ && idle_.size() < kMaxIdleConnections) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Closed outside the lock.
}

// A connection that failed mid-exchange: the server is probably gone or hung, so the other
// idle connections are retired too and nobody connects again until the back-off is over. A
// connection from before the server's latest return (one the server no longer knows) holds
// nobody back: its epoch is already past.
void RedisClient::drop(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> retired;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    retired.swap(idle_);
    retryAt_ = Clock::now() + endpoint_->timing.backOff;
    backOffEpoch_ = conn->epoch;
  }
  conn.reset();
}

std::pair<std::vector<RedisReply>, Error> RedisClient::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty()) return {{}, {}};
  for (const auto& args : commands) {
    if (args.empty()) return {{}, Error::make("redis: empty command")};
  }
  auto [conn, err] = acquire();
  if (err) return {{}, err};
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  {
    SigpipeGuard guard;
    redisContext* c = conn->ctx.get();
    for (const auto& args : commands) appendCommand(c, args);
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        Error failed = contextError(c, errno);
        endpoint_->link->down(conn->epoch, failed);
        drop(std::move(conn));
        return {{}, failed};
      }
      ReplyPtr reply(static_cast<redisReply*>(raw));
      replies.push_back(toReply(reply.get()));
    }
  }
  // The server answering, not the TCP connect (which a frozen server's kernel still
  // accepts), is what shows it is up.
  if (!conn->answered) {
    conn->answered = true;
    conn->epoch = endpoint_->link->up();
  }
  release(std::move(conn));
  return {std::move(replies), {}};
}

std::pair<RedisReply, Error> RedisClient::command(const std::vector<std::string>& args) {
  auto [replies, err] = pipeline({args});
  if (err) return {{}, err};
  RedisReply& reply = replies.front();
  if (reply.kind == RedisReply::Kind::Error) return {reply, Error::make(reply.text)};
  return {std::move(reply), {}};
}

namespace {

Error expectKind(const RedisReply& reply, RedisReply::Kind kind) {
  if (reply.kind != kind) return Error::make("redis: unexpected reply type");
  return {};
}

}  // namespace

Error RedisClient::set(const std::string& key, const std::string& value) {
  return command({"SET", key, value}).second;
}

Error RedisClient::setEx(const std::string& key, const std::string& value,
                         std::chrono::seconds ttl) {
  return command({"SET", key, value, "EX", std::to_string(ttl.count())}).second;
}

std::pair<long long, Error> RedisClient::incrBy(const std::string& key, long long increment) {
  auto [reply, err] = command({"INCRBY", key, std::to_string(increment)});
  if (!err) err = expectKind(reply, RedisReply::Kind::Integer);
  return {err ? 0 : reply.integer, err};
}

std::pair<std::vector<std::string>, Error> RedisClient::smembers(const std::string& key) {
  auto [reply, err] = command({"SMEMBERS", key});
  if (!err) err = expectKind(reply, RedisReply::Kind::Array);
  std::vector<std::string> members;
  if (err) return {members, err};
  for (auto& e : reply.elements) members.push_back(std::move(e.text));
  return {std::move(members), {}};
}

std::pair<long long, Error> RedisClient::sadd(const std::string& key,
                                              const std::vector<std::string>& members) {
  std::vector<std::string> args{"SADD", key};
  args.insert(args.end(), members.begin(), members.end());
  auto [reply, err] = command(args);
  if (!err) err = expectKind(reply, RedisReply::Kind::Integer);
  return {err ? 0 : reply.integer, err};
}

std::pair<std::vector<std::optional<std::string>>, Error> RedisClient::mget(
    const std::vector<std::string>& keys) {
  std::vector<std::string> args{"MGET"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto [reply, err] = command(args);
  if (!err) err = expectKind(reply, RedisReply::Kind::Array);
  std::vector<std::optional<std::string>> values;
  if (err) return {values, err};
  for (auto& e : reply.elements) {
    if (e.kind == RedisReply::Kind::String)
      values.emplace_back(std::move(e.text));
    else
      values.emplace_back();
  }
  return {std::move(values), {}};
}

std::pair<long long, Error> RedisClient::publish(const std::string& channel,
                                                 const std::string& payload) {
  auto [reply, err] = command({"PUBLISH", channel, payload});
  if (!err) err = expectKind(reply, RedisReply::Kind::Integer);
  return {err ? 0 : reply.integer, err};
}

std::unique_ptr<RedisSubscriber> RedisClient::subscribe(std::vector<std::string> channels,
                                                        size_t queueLimit) {
  return std::make_unique<RedisSubscriber>(endpoint_, std::move(channels), queueLimit);
}

// ---- subscriber ------------------------------------------------------------------------

RedisSubscriber::RedisSubscriber(std::shared_ptr<const RedisEndpoint> endpoint,
                                 std::vector<std::string> channels, size_t queueLimit)
    : endpoint_(std::move(endpoint)),
      channels_(std::move(channels)),
      queueLimit_(std::max<size_t>(queueLimit, 1)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

RedisSubscriber::~RedisSubscriber() {
  stop();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void RedisSubscriber::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) {
    char b = 1;
    ssize_t n = write(wake_[1], &b, 1);
    (void)n;  // a full pipe already wakes the reader
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<RedisMessage> RedisSubscriber::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
  if (stopping_) return std::nullopt;
  RedisMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<RedisMessage> RedisSubscriber::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return stopping_ || !queue_.empty(); });
  if (stopping_ || queue_.empty()) return std::nullopt;
  RedisMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

uint64_t RedisSubscriber::takeDropped() {
  std::lock_guard lock(mu_);
  return std::exchange(dropped_, 0);
}

void RedisSubscriber::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

void RedisSubscriber::run() {
  RedisLink& link = *endpoint_->link;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    uint64_t epoch = link.epoch();
    auto [ctx, err] = endpoint_->connect();
    if (err) {
      link.down(epoch, err);
    } else {
      // A peer that vanished without closing the socket is found by keep-alive probes.
      redisEnableKeepAlive(ctx.get());
      Error lost = listen(ctx.get(), epoch);
      ctx.reset();
      if (lost) link.down(epoch, lost);
    }
    pause(endpoint_->timing.resubscribe);
  }
}

namespace {

// A pub/sub push as a message; empty for subscription confirmations and anything else.
std::optional<RedisMessage> asMessage(const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 3) return std::nullopt;
  auto text = [&](size_t i) { return std::string(r->element[i]->str, r->element[i]->len); };
  for (size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type != REDIS_REPLY_STRING) return std::nullopt;
  }
  std::string kind = text(0);
  if (kind == "message" && r->elements == 3) return RedisMessage{text(1), "", text(2)};
  if (kind == "pmessage" && r->elements == 4) return RedisMessage{text(2), text(1), text(3)};
  return std::nullopt;
}

}  // namespace

// Subscribes on a fresh connection and queues messages until the connection fails or the
// subscriber stops. The server's first answer marks the link up, and `epoch` becomes the
// epoch it was up in.
Error RedisSubscriber::listen(void* context, uint64_t& epoch) {
  bool answered = false;
  auto* c = static_cast<redisContext*>(context);
  std::vector<std::string> args{"SUBSCRIBE"};
  args.insert(args.end(), channels_.begin(), channels_.end());
  {
    SigpipeGuard guard;
    appendCommand(c, args);
    for (int done = 0; !done;) {
      if (redisBufferWrite(c, &done) != REDIS_OK) return contextError(c, errno);
    }
  }
  for (;;) {
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return contextError(c, errno);
      if (!raw) break;
      ReplyPtr reply(static_cast<redisReply*>(raw));
      if (reply->type == REDIS_REPLY_ERROR)
        return Error::make("redis: " + std::string(reply->str, reply->len));
      if (!answered) {
        answered = true;
        epoch = endpoint_->link->up();
      }
      if (auto m = asMessage(reply.get())) {
        {
          std::lock_guard lock(mu_);
          if (queue_.size() >= queueLimit_) {
            queue_.pop_front();
            ++dropped_;
          }
          queue_.push_back(std::move(*m));
        }
        cv_.notify_one();
      }
    }
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) return Error::make("redis: poll failed");
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
    }
    if (n > 0 && fds[0].revents) {
      if (redisBufferRead(c) != REDIS_OK) return contextError(c, errno);
    }
  }
}

}  // namespace tovrik
