/*
 * Runs one TCP connection as a state machine on the event loop: Resolving, Connecting, Open, and
 * Done after a failure. Start gets the addresses, TryNext dials them in turn, and OnEvents settles
 * the dial or, once open, flushes and reads. Bytes the socket does not take wait in out_, and
 * UpdateInterest keeps the watched events in step with the queue, the pause and EOF. A handler may
 * destroy the stream, so code that goes on after a callback first checks a token from life_.
 */
#include "proxycore/outbound/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "base/sys_error.h"
#include "proxycore/outbound/endpoint.h"

namespace tavrio::proxycore {

TcpStream::TcpStream(const OutboundEnv& env, Destination dest, StreamHandler& handler, TcpStreamOptions opts)
    : env_(env), dest_(std::move(dest)), handler_(handler), opts_(std::move(opts)) {
  env_.loop->Post([this, alive = life_.Watch()] {
    if (!alive.expired()) Start();
  });
}

TcpStream::~TcpStream() { CloseSocket(); }

std::string TcpStream::Where() const { return HostPort(dest_); }

void TcpStream::Start() {
  AddressesOf(env_, dest_, [this, alive = life_.Watch()](Result<OutboundEnv::Addresses> r) {
    if (alive.expired() || state_ != State::Resolving) return;
    if (!r.ok()) {
      Fail(Error::Wrap(opts_.label, r.error()));
      return;
    }
    addrs_ = std::move(*r);
    state_ = State::Connecting;
    TryNext();
  });
}

void TcpStream::TryNext() {
  while (next_ < addrs_.size()) {
    current_ = addrs_[next_++];
    const std::string what = opts_.label + ": connect to " + HostPort(Destination{"", current_, dest_.port});
    sockaddr_storage sa{};
    int family = 0;
    const socklen_t len = ToSockaddr(current_, dest_.port, sa, family);
    if (len == 0) {
      lastErr_ = Error(what + ": not an IPv4 or IPv6 address");
      continue;
    }
    fd_.Reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) {
      Fail(SysError(opts_.label + ": socket"));
      return;
    }
    if (env_.protect) {
      // Unlike a failed connect, an error here ends the stream without trying the remaining
      // addresses.
      if (Status s = env_.protect(fd_.Get(), family); !s.ok()) {
        Fail(Error::Wrap(what, s.error()));
        return;
      }
    }
    // Without Nagle's delay, small writes do not wait for earlier ones to be acknowledged. The
    // dial goes on even if this fails.
    const int one = 1;
    (void)::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
      OnConnected();
      return;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; its outcome arrives later as an
    // event.
    if (errno != EINPROGRESS) {
      lastErr_ = SysError(what);
      fd_.Reset();
      continue;
    }
    interest_ = EPOLLOUT;
    // Capturing this without a token works because the destructor takes the socket off the loop.
    if (Status s = env_.loop->Add(fd_.Get(), interest_, [this](uint32_t ev) { OnEvents(ev); }); !s.ok()) {
      Fail(Error::Wrap(what, s.error()));
      return;
    }
    registered_ = true;
    return;
  }
  // If two addresses both refuse, the error names the second, the last one tried.
  Fail(lastErr_ ? lastErr_ : Error(opts_.label + ": connect to " + HostPort(dest_) + ": no address"));
}

void TcpStream::OnEvents(uint32_t events) {
  if (state_ == State::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the connect: 0 for success, else its errno.
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      lastErr_ =
          SysError(opts_.label + ": connect to " + HostPort(Destination{"", current_, dest_.port}), err);
      // The old socket must leave the loop before TryNext puts a new one into fd_.
      CloseSocket();
      TryNext();
      return;
    }
    if ((events & EPOLLOUT) != 0) OnConnected();
    return;
  }
  if (state_ != State::Open) return;
  const auto alive = life_.Watch();
  bool acted = false;
  if ((events & EPOLLOUT) != 0) {
    if (!Flush()) return;
    acted = true;
  }
  if (alive.expired() || state_ != State::Open) return;
  // Hang-ups and errors also go to recv, which tells waiting data, EOF and failure apart.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !paused_ && !eof_) {
    ReadOnce();
    return;
  }
  if ((events & EPOLLERR) != 0) {
    // Reached while paused or after EOF, when recv is not called, so the error is fetched from the
    // socket.
    int err = 0;
    socklen_t len = sizeof err;
    (void)::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Fail(SysError(opts_.label + ": " + Where(), err));
      return;
    }
  }
  if ((events & EPOLLHUP) != 0 && !acted) {
    // Hang-up is reported whatever the interest: stop watching until
    // reading resumes, or for good once nothing is left to do.
    env_.loop->Remove(fd_.Get());
    registered_ = false;
  }
}

void TcpStream::OnConnected() {
  // Set before OnOpen, so that a Write made inside it can send at once.
  state_ = State::Open;
  const auto alive = life_.Watch();
  handler_.OnOpen();
  if (alive.expired() || state_ != State::Open) return;
  // Sends what was written during the dial, then EOF if ShutdownWrite was already called.
  if (!Flush()) return;
  UpdateInterest();
}

void TcpStream::ReadOnce() {
  std::array<uint8_t, 64 * 1024> buf;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by recv
  const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
  if (n > 0) {
    // The span points into the stack buffer above, so the handler must copy what it wants to keep.
    handler_.OnData({buf.data(), static_cast<size_t>(n)});
    return;
  }
  if (n == 0) {
    // A socket at EOF stays readable; dropping EPOLLIN keeps it from waking the loop again and
    // again.
    eof_ = true;
    UpdateInterest();
    handler_.OnEnd();
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  Fail(SysError(opts_.label + ": read from " + Where()));
}

bool TcpStream::Flush() {
  while (!out_.Empty()) {
    const auto front = out_.Front();
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd_.Get(), front.data(), front.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      Fail(SysError(opts_.label + ": write to " + Where()));
      return false;
    }
    out_.Consume(static_cast<size_t>(n));
  }
  // EOF waits for an empty queue, so bytes written before ShutdownWrite still go out first.
  if (out_.Empty() && shutdownWanted_ && !shutdownDone_) {
    shutdownDone_ = true;
    (void)::shutdown(fd_.Get(), SHUT_WR);
  }
  UpdateInterest();
  // With the default marks, Write says stop at 262144 waiting bytes, and OnWritable comes at 65535
  // but not yet at 65536.
  if (wantWritable_ && out_.Size() < opts_.lowMark) {
    // Cleared before the call, because a Write inside OnWritable may fill the queue and set it
    // again.
    wantWritable_ = false;
    const auto alive = life_.Watch();
    handler_.OnWritable();
    if (alive.expired() || state_ != State::Open) return false;
  }
  return true;
}

void TcpStream::UpdateInterest() {
  // During the dial TryNext sets the interest itself; a pause asked for then takes effect once the
  // stream is open.
  if (state_ != State::Open || !fd_) return;
  uint32_t want = 0;
  if (!paused_ && !eof_) want |= EPOLLIN;
  // Watched only while bytes wait, since an idle socket is nearly always writable.
  if (!out_.Empty()) want |= EPOLLOUT;
  if (!registered_) {
    if (want == 0) return;
    if (Status s = env_.loop->Add(fd_.Get(), want, [this](uint32_t ev) { OnEvents(ev); }); !s.ok()) {
      // Write and PauseReading come through here, and their caller must not get OnError from
      // inside the call.
      FailLater(Error::Wrap(opts_.label + ": " + Where(), s.error()));
      return;
    }
    registered_ = true;
    interest_ = want;
    return;
  }
  if (want == interest_) return;
  if (Status s = env_.loop->Modify(fd_.Get(), want); !s.ok()) {
    FailLater(Error::Wrap(opts_.label + ": " + Where(), s.error()));
    return;
  }
  interest_ = want;
}

bool TcpStream::Write(std::span<const uint8_t> data) {
  if (state_ == State::Done || shutdownWanted_) return true;
  const bool wasEmpty = out_.Empty();
  out_.Append(data);
  // If bytes were already waiting, the new ones must stay behind them to keep the order.
  if (state_ == State::Open && wasEmpty) {
    // Try at once; what the socket does not take waits for EPOLLOUT. A
    // failure is reported from the loop, never from inside Write.
    while (!out_.Empty()) {
      const auto front = out_.Front();
      const ssize_t n = ::send(fd_.Get(), front.data(), front.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          FailLater(SysError(opts_.label + ": write to " + Where()));
        break;
      }
      out_.Consume(static_cast<size_t>(n));
    }
    UpdateInterest();
  }
  if (out_.Size() >= opts_.highMark) {
    wantWritable_ = true;
    return false;
  }
  return true;
}

void TcpStream::ShutdownWrite() {
  if (shutdownWanted_) return;
  shutdownWanted_ = true;
  if (state_ == State::Open && out_.Empty() && !shutdownDone_) {
    shutdownDone_ = true;
    (void)::shutdown(fd_.Get(), SHUT_WR);
  }
}

void TcpStream::PauseReading(bool paused) {
  paused_ = paused;
  UpdateInterest();
}

void TcpStream::CloseSocket() {
  // The loop must let go of the descriptor before it is closed, as its number can be reused.
  if (registered_) env_.loop->Remove(fd_.Get());
  registered_ = false;
  interest_ = 0;
  fd_.Reset();
}

void TcpStream::Fail(const Error& err) {
  // One broken socket can be noticed twice, by a posted FailLater and by Flush; only the first
  // reaches the handler.
  if (state_ == State::Done) return;
  state_ = State::Done;
  CloseSocket();
  handler_.OnError(err);
}

void TcpStream::FailLater(const Error& err) {
  env_.loop->Post([this, err, alive = life_.Watch()] {
    if (!alive.expired()) Fail(err);
  });
}

}  // namespace tavrio::proxycore
