// The hiredis helpers shared by the Redis client, its subscribers and the Sentinel watcher.
#include "platform/redis_wire.h"

#include <cerrno>
#include <charconv>
#include <ctime>

namespace tovrik::redis_wire {

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder goes into microseconds, which must stay below a million: 1250 ms becomes 1 s and
  // 250000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipeSet_);
  sigaddset(&pipeSet_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Noted before blocking, so that a SIGPIPE already pending from elsewhere is left for its owner
  // and not consumed by the destructor.
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      // The zero time-out makes this a poll that takes the signal without waiting; it is repeated
      // only when another signal interrupts it.
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  // Must come after the signal was consumed, or restoring the mask would deliver it. Restoring the
  // old mask instead of unblocking keeps SIGPIPE blocked if the caller had it so.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Error contextError(const redisContext* c, int savedErrno) {
  // On a blocking socket an expired time-out shows up as EAGAIN, whose system text would not
  // mention a time-out. Callers pass errno directly after the failed call, before anything can
  // overwrite it.
  if (c->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
    return Error::make("redis: i/o timeout");
  return Error::make(std::string("redis: ") + c->errstr);
}

RedisReply toReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      // Copied by length here and below, so values containing zero bytes survive whole.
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
      // Nested arrays are converted by recursion; the result owns all its data and outlives the
      // hiredis reply.
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(toReply(r->element[i]));
      break;
    // Nil, and any type not listed above, stays the default Nil reply.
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
    // Borrowed pointers are enough, as hiredis formats the command into its output buffer during
    // the call. Nothing is sent yet: exchange() sends it through redisGetReply, listen() through
    // redisBufferWrite.
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

std::pair<RedisReply, Error> exchange(redisContext* c, const std::vector<std::string>& args) {
  appendCommand(c, args);
  void* raw = nullptr;
  // Flushes the output buffer and blocks for the next reply. That reply belongs to this command
  // only if no earlier one is still outstanding on the context.
  if (redisGetReply(c, &raw) != REDIS_OK) return {{}, contextError(c, errno)};
  ReplyPtr reply(static_cast<redisReply*>(raw));
  RedisReply out = toReply(reply.get());
  if (out.kind == RedisReply::Kind::Error) {
    // Built before out is moved into the result, since it needs the text.
    Error err = Error::make("redis: " + out.text);
    return {std::move(out), err};
  }
  return {std::move(out), {}};
}

std::optional<RedisMessage> asMessage(const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 3) return std::nullopt;
  auto text = [&](size_t i) { return std::string(r->element[i]->str, r->element[i]->len); };
  for (size_t i = 0; i < r->elements; ++i) {
    // Checked before text() reads any element. This also rejects subscription confirmations, whose
    // last element is an integer count.
    if (r->element[i]->type != REDIS_REPLY_STRING) return std::nullopt;
  }
  std::string kind = text(0);
  if (kind == "message" && r->elements == 3) return RedisMessage{text(1), "", text(2)};
  // A pattern push carries the pattern before the channel, hence the swapped indexes.
  if (kind == "pmessage" && r->elements == 4) return RedisMessage{text(2), text(1), text(3)};
  return std::nullopt;
}

Error splitAddr(const std::string& addr, std::string& host, int& port) {
  std::string portText = "6379";
  size_t colon = addr.rfind(':');
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return Error::make("redis: invalid address " + addr);
    // "[::1]:6380" gives host "::1" and port 6380; "[::1]" alone keeps the default port.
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
  // The end check refuses trailing characters such as "6379x", and an empty port as in "host:"
  // fails to parse. On an error host and port may already have been changed.
  if (ec != std::errc() || end != portText.data() + portText.size() || port <= 0 || port > 65535)
    return Error::make("redis: invalid address " + addr);
  return {};
}

std::pair<ContextPtr, Error> connectTo(const std::string& addr, std::chrono::milliseconds connect,
                                       std::chrono::milliseconds command) {
  std::string host;
  int port = 0;
  if (Error err = splitAddr(addr, host, port)) return {nullptr, err};
  ContextPtr c(redisConnectWithTimeout(host.c_str(), port, toTimeval(connect)));
  if (!c) return {nullptr, Error::make("redis: out of memory")};
  // hiredis reports a failed connect through a context with err set. The message is copied out
  // before c frees that context on return.
  if (c->err) return {nullptr, contextError(c.get(), errno)};
  // From here on the command time-out bounds each blocking read and write; the connect time-out
  // covered only the connect.
  if (redisSetTimeout(c.get(), toTimeval(command)) != REDIS_OK)
    return {nullptr, contextError(c.get(), errno)};
  return {std::move(c), Error()};
}

}  // namespace tovrik::redis_wire
