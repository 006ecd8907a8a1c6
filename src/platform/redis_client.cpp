// The Redis client and subscriber on hiredis' blocking API: a small pool of connections with
// a connect back-off, and one reader thread per subscription; with Sentinel, both connect to
// whichever master the sentinels name and leave a master of the past behind.
#include "platform/redis_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/redis_sentinel.h"
#include "platform/redis_wire.h"

namespace tovrik {

namespace {

using Clock = std::chrono::steady_clock;
using namespace redis_wire;

// Idle connections kept for reuse; more threads than this at once simply make more.
constexpr size_t kMaxIdleConnections = 4;

}  // namespace

// Whether the server is reachable, as the connections of one client and its subscribers last
// found it. The epoch counts the returns: a failure on a connection made, or a connect tried,
// before the latest return is old news (a pooled connection from before a restart, a connect
// that was refused a moment before another one succeeded) and does not make a new outage.
// With Sentinel the server is whichever master the sentinels name: a failover is one outage
// of the old master and one return on the new one.
class RedisLink {
 public:
  explicit RedisLink(RedisOnLinkChange onChange) : onChange_(std::move(onChange)) {}

  uint64_t epoch() {
    std::lock_guard lock(mu_);
    return epoch_;
  }
  // A connection to `where` was made; returns the epoch it belongs to.
  uint64_t up(const std::string& where) {
    std::lock_guard lock(mu_);
    if (state_ != State::kUp) {
      // Told under the lock, so an outage and its return are told in the order they happened.
      if (state_ == State::kDown && onChange_) onChange_(true, Error(), where);
      state_ = State::kUp;
      ++epoch_;
    }
    return epoch_;
  }
  // A connection of `epoch` to `where` failed, or a connect tried in `epoch` did.
  void down(uint64_t epoch, const Error& why, const std::string& where) {
    std::lock_guard lock(mu_);
    if (state_ == State::kDown || (state_ == State::kUp && epoch < epoch_)) return;
    state_ = State::kDown;
    if (onChange_) onChange_(false, why, where);
  }

 private:
  enum class State { kUnknown, kUp, kDown };
  std::mutex mu_;
  State state_ = State::kUnknown;
  uint64_t epoch_ = 0;
  const RedisOnLinkChange onChange_;
};

struct RedisEndpoint {
  std::string addr;  // the server, without sentinels
  int db = 0;
  std::string password;
  RedisOnConnect onConnect;
  RedisTiming timing;
  std::shared_ptr<RedisLink> link;
  std::shared_ptr<RedisMasterLocator> locator;  // with sentinels: where the master is

  // Where to connect now: the server, or the master the sentinels last named (`version`
  // telling one master from the next; empty `addr` when none is known, `why` saying why).
  struct Target {
    std::string addr;
    uint64_t version = 0;
    Error why;
    std::string where;  // what the link reports name: the address, or the master's name
  };
  Target target() const {
    if (!locator) return {addr, 0, {}, addr};
    // A starting process waits this long at most for the sentinels' first answer, once.
    RedisMasterLocator::Master m = locator->current(timing.connect + timing.command);
    std::string where = m.addr.empty() ? locator->sentinels().master : m.addr;
    return {m.addr, m.version, m.why, where};
  }

  // A failure of the master's connection: the sentinels may know of a new one by now.
  void suspectMaster() const {
    if (locator) locator->recheck();
  }

  // A new connection to `to`, authenticated, checked to be the master when the sentinels
  // named it, on the chosen database, announced to the callback.
  std::pair<ContextPtr, Error> connect(const Target& to) const {
    auto [c, err] = open(to);
    if (err) suspectMaster();
    return {std::move(c), err};
  }

 private:
  std::pair<ContextPtr, Error> open(const Target& to) const {
    if (to.addr.empty()) return {nullptr, to.why ? to.why : Error::make("redis: no master known")};
    auto [c, err] = connectTo(to.addr, timing.connect, timing.command);
    if (err) return {nullptr, err};
    SigpipeGuard guard;
    if (!password.empty()) {
      if (Error e = exchange(c.get(), {"AUTH", password}).second) return {nullptr, e};
    }
    if (locator) {
      // A server the sentinels named a moment ago may have been demoted since.
      auto [role, e] = exchange(c.get(), {"ROLE"});
      if (e) return {nullptr, e};
      if (role.kind != RedisReply::Kind::Array || role.elements.empty() ||
          role.elements[0].text != "master") {
        std::string is = role.elements.empty() ? "?" : role.elements[0].text;
        return {nullptr, Error::make("redis: " + to.addr + " is not the master (role " + is + ")")};
      }
    }
    if (db > 0) {
      if (Error e = exchange(c.get(), {"SELECT", std::to_string(db)}).second) return {nullptr, e};
    }
    if (onConnect) {
      if (Error e = onConnect()) return {nullptr, e};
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
  std::string where;           // the server it is connected to
  uint64_t masterVersion = 0;  // the master it was made to, with sentinels
};

RedisClient::RedisClient(std::string addr, int db, std::string password, RedisOnConnect onConnect,
                         RedisTiming timing, RedisOnLinkChange onLinkChange)
    : endpoint_(std::make_shared<RedisEndpoint>(
          RedisEndpoint{std::move(addr), db, std::move(password), std::move(onConnect), timing,
                        std::make_shared<RedisLink>(std::move(onLinkChange)), nullptr})) {}

RedisClient::RedisClient(RedisSentinelSet sentinels, int db, std::string password,
                         RedisOnConnect onConnect, RedisTiming timing,
                         RedisOnLinkChange onLinkChange)
    : endpoint_(std::make_shared<RedisEndpoint>(
          RedisEndpoint{"", db, std::move(password), std::move(onConnect), timing,
                        std::make_shared<RedisLink>(std::move(onLinkChange)),
                        std::make_shared<RedisMasterLocator>(std::move(sentinels), timing.connect,
                                                             timing.command)})) {}

RedisClient::~RedisClient() = default;

std::string RedisClient::masterAddr() const {
  if (!endpoint_->locator) return endpoint_->addr;
  return endpoint_->locator->current().addr;
}

std::pair<std::unique_ptr<RedisClient::Conn>, Error> RedisClient::acquire() {
  uint64_t generation;
  const uint64_t epoch = endpoint_->link->epoch();
  const RedisEndpoint::Target target = endpoint_->target();
  std::vector<std::unique_ptr<Conn>> stale;  // to a master of the past; closed unlocked
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->masterVersion == target.version) return {std::move(conn), Error()};
      stale.push_back(std::move(conn));
    }
    // The back-off ends early once a subscriber has found the server back, or the sentinels
    // have named another master.
    if (Clock::now() < retryAt_ && epoch <= backOffEpoch_ && target.version == backOffMaster_)
      return {nullptr, ErrRedisBackOff};
    generation = generation_;
  }
  ++attempts_;
  auto [ctx, err] = endpoint_->connect(target);
  if (err) {
    endpoint_->link->down(epoch, err, target.where);
    std::lock_guard lock(mu_);
    retryAt_ = Clock::now() + endpoint_->timing.backOff;
    backOffEpoch_ = epoch;
    backOffMaster_ = target.version;
    return {nullptr, err};
  }
  auto conn = std::make_unique<Conn>();
  conn->ctx = std::move(ctx);
  conn->generation = generation;
  conn->epoch = epoch;
  conn->where = target.where;
  conn->masterVersion = target.version;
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
// idle connections are retired too and nobody connects again until the back-off is over (or
// the sentinels name another master). A connection from before the server's latest return
// (one the server no longer knows) holds nobody back: its epoch is already past.
void RedisClient::drop(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> retired;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    retired.swap(idle_);
    retryAt_ = Clock::now() + endpoint_->timing.backOff;
    backOffEpoch_ = conn->epoch;
    backOffMaster_ = conn->masterVersion;
  }
  conn.reset();
  endpoint_->suspectMaster();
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
  bool readOnly = false;
  {
    SigpipeGuard guard;
    redisContext* c = conn->ctx.get();
    for (const auto& args : commands) appendCommand(c, args);
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        Error failed = contextError(c, errno);
        endpoint_->link->down(conn->epoch, failed, conn->where);
        drop(std::move(conn));
        return {{}, failed};
      }
      ReplyPtr reply(static_cast<redisReply*>(raw));
      replies.push_back(toReply(reply.get()));
      readOnly |= replies.back().kind == RedisReply::Kind::Error &&
                  replies.back().text.rfind("READONLY", 0) == 0;
    }
  }
  // A master demoted to a replica while our connection to it lived: the sentinels know the
  // new one, and the connections of this one go once they have named it.
  if (readOnly) endpoint_->suspectMaster();
  // The server answering, not the TCP connect (which a frozen server's kernel still
  // accepts), is what shows it is up.
  if (!conn->answered) {
    conn->answered = true;
    conn->epoch = endpoint_->link->up(conn->where);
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
    const RedisEndpoint::Target target = endpoint_->target();
    auto [ctx, err] = endpoint_->connect(target);
    if (err) {
      link.down(epoch, err, target.where);
    } else {
      // A peer that vanished without closing the socket is found by keep-alive probes.
      redisEnableKeepAlive(ctx.get());
      Error lost = listen(ctx.get(), epoch, target.where, target.version);
      ctx.reset();
      if (lost) {
        link.down(epoch, lost, target.where);
        endpoint_->suspectMaster();
      }
    }
    pause(endpoint_->timing.resubscribe);
  }
}

// Subscribes on a fresh connection and queues messages until the connection fails, the
// sentinels name another master than `masterVersion`'s, or the subscriber stops. The server's
// first answer marks the link up, and `epoch` becomes the epoch it was up in.
Error RedisSubscriber::listen(void* context, uint64_t& epoch, const std::string& where,
                              uint64_t masterVersion) {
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
  // With sentinels the wait is cut into short slices to look for a new master between them.
  const RedisMasterLocator* locator = endpoint_->locator.get();
  const int waitMs = locator         ? static_cast<int>(endpoint_->timing.resubscribe.count())
                     : wake_[0] >= 0 ? -1
                                     : 100;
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
        epoch = endpoint_->link->up(where);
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
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno != EINTR) return Error::make("redis: poll failed");
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
    }
    if (n > 0 && fds[0].revents) {
      if (redisBufferRead(c) != REDIS_OK) return contextError(c, errno);
    }
    if (locator && endpoint_->locator->current().version != masterVersion) return {};
  }
}

}  // namespace tovrik
