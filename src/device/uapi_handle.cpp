// The request loop of one configuration connection: "get=1" and "set=1"
// requests, each answered with "errno=N" and an empty line.
#include <istream>
#include <ostream>
#include <streambuf>

#include "base/gofmt.h"
#include "device/device.h"
#include "ipc/ipc_error.h"

namespace tavrio::device {
namespace {

// A buffered stream over an ipc::Conn (4096 bytes each way).
class ConnBuf : public std::streambuf {
 public:
  // An empty read area makes the first read call underflow; the write area starts with all of out_
  // free.
  explicit ConnBuf(ipc::Conn& c) : conn_(c) {
    setg(in_, in_, in_);
    setp(out_, out_ + sizeof out_);
  }
  // Sends what is still buffered. A destructor cannot report failure, so the result is dropped.
  ~ConnBuf() override { (void)sync(); }

  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = conn_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in_), sizeof in_));
    // A read error and a closed connection both look like the end of input to the stream.
    if (!n || *n == 0) return traits_type::eof();
    setg(in_, in_, in_ + *n);
    return traits_type::to_int_type(*gptr());
  }
  int_type overflow(int_type ch) override {
    // Called when out_ is full; sync empties it, which makes room for ch.
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    if (n == 0) return 0;
    Status st = conn_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pbase()), n));
    // Reset before the status is checked, so bytes of a failed write are dropped, not sent again.
    setp(out_, out_ + sizeof out_);
    if (!st) {
      failed_ = true;
      return -1;
    }
    return 0;
  }

 private:
  ipc::Conn& conn_;
  char in_[4096];
  char out_[4096];
  bool failed_ = false;
};

}  // namespace

// Serves requests one after another until the input ends, an operation is unknown or a write
// fails, then closes the connection.
void Device::IpcHandle(ipc::Conn& conn) {
  ConnBuf buf(conn);
  std::istream in(&buf);
  std::ostream out(&buf);
  for (;;) {
    std::string line;
    // A line cut off by the end of input sets eof and is not run as a request.
    if (!std::getline(in, line) || in.eof()) break;
    Status st;
    if (line == "get=1") {
      // getline took the newline after "get=1", so the next character must be the one of the empty
      // line.
      const int next = in.get();
      if (next != '\n') {
        std::string ch = next == std::char_traits<char>::eof() ? std::string() : std::string(1, static_cast<char>(next));
        st = ipc::NewIPCError(ipc::kErrInvalid, Error("trailing character in UAPI get: " + gofmt::Quote(ch)));
      } else {
        st = IpcGetOperation(out);
      }
    } else if (line == "set=1") {
      // Reads from the same stream up to its blank line, leaving the next request for getline.
      st = IpcSetOperation(in);
    } else {
      log_.Errorf("invalid UAPI operation: {}", line);
      break;
    }
    if (!st) {
      Error err = st.error();
      // Gives errors without an IPC code one, so that CodeOf has a number to report.
      if (!err.Find<ipc::IPCError>()) err = ipc::NewIPCError(ipc::kErrNoBufs, Error::Wrap("other UAPI error", err));
      log_.Errorf("{}", err.Text());
      out << "errno=" << ipc::CodeOf(err) << "\n\n";
    } else {
      out << "errno=0\n\n";
    }
    out.flush();
    if (buf.failed()) break;
  }
  conn.Close();
}

}  // namespace tavrio::device
