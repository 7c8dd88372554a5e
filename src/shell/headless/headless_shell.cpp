/*
 * Runs the shell without a window: it parses the listen address, claims the profile's single
 * instance, starts the bridge server and then blocks on a context until something cancels it. The
 * shell handle and the signal watcher share that context, so Quit and a signal end Run by the same
 * path. Events emitted through the handle go to the hub, from which the server's streams take
 * them.
 */
#include "shell/headless/headless_shell.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "core/entry/cli.h"
#include "platform/paths.h"
#include "shell/common/single_instance.h"
#include "shell/headless/bridge_server.h"
#include "shell/headless/event_hub.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

class headlessHandle : public core::ShellHandle {
 public:
  headlessHandle(Context ctx, EventHub& hub) : ctx_(std::move(ctx)), hub_(hub) {}
  Context Ctx() const override { return ctx_; }
  void EmitEvent(const std::string& name, const json& values) override {
    // The data field is a list in either case: the value 5 is sent as [5], while an array goes out
    // as it is.
    json data = values.is_array() ? values : json::array({values});
    hub_.Publish(json{{"name", name}, {"data", data}}.dump());
  }
  Status SetClipboardText(const std::string&) override {
    return Error("clipboard is not available in headless mode");
  }
  // There is no window to show, raise or pin.
  void Show() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  // Only cancels the context; Run wakes from its wait and does the shutdown on its own thread.
  void Quit() override { ctx_.Cancel(); }

 private:
  Context ctx_;
  EventHub& hub_;
};

Result<std::string> newToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("cannot create bridge token");
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : raw) {
    // High half first, so the byte 0xa7 adds "a7". The 32 random bytes become 64 characters that
    // need no escaping in the URL.
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

// SIGINT/SIGTERM wake a pipe that a watcher thread reads; nothing else runs
// in the handler.
int signalPipe[2] = {-1, -1};
extern "C" void onQuitSignal(int) {
  char b = 1;
  // The pipe is non-blocking, so a full one cannot stall the handler. A byte lost that way does
  // not matter, as one is enough to wake the watcher.
  [[maybe_unused]] auto n = write(signalPipe[1], &b, 1);
}

class signalWatch {
 public:
  explicit signalWatch(const Context& ctx) {
    // Without a pipe no handler is installed, the signals keep their previous action and the
    // destructor has nothing to undo.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    thread_ = std::thread([this, ctx] {
      pollfd p{signalPipe[0], POLLIN, 0};
      while (!ctx.Done() && !stop_) {
        // The 200 ms timeout bounds how long the thread takes to notice a Quit or the destructor's
        // stop flag, since neither writes to the pipe.
        if (poll(&p, 1, 200) > 0) {
          ctx.Cancel();
          return;
        }
      }
    });
  }
  ~signalWatch() {
    if (!installed_) return;
    stop_ = true;
    // The thread polls the pipe, so it must end before the pipe is closed. The old handlers also
    // go back first, so that a later signal does not write to a closed descriptor.
    thread_.join();
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    close(signalPipe[0]);
    close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }

 private:
  struct sigaction oldInt_ {}, oldTerm_ {};
  bool installed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::pair<std::string, int>> ParseListenAddress(std::string_view listen) {
  auto refuse = [&] { return Error("--listen must be a loopback address and port: " + gofmt::Quote(listen)); };
  std::string_view host = listen, portText;
  if (listen.empty()) return std::pair<std::string, int>("127.0.0.1", 0);
  if (listen.front() == '[') {
    auto close = listen.find(']');
    if (close == std::string_view::npos) return refuse();
    host = listen.substr(1, close - 1);
    auto rest = listen.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse();
      portText = rest.substr(1);
    }
  } else if (auto colon = listen.rfind(':'); colon != std::string_view::npos) {
    // Split at the last colon, so a bare "::1" gives host ":" and port "1" and is refused below;
    // the IPv6 address needs its brackets.
    host = listen.substr(0, colon);
    portText = listen.substr(colon + 1);
  } else if (listen.find_first_not_of("0123456789") == std::string_view::npos) {
    host = "127.0.0.1";
    portText = listen;
  }
  int port = 0;
  // No port text, as in "localhost" or "localhost:", leaves 0, which asks for any free port.
  if (!portText.empty()) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The number must use up the whole text and fit a port: "80x" and "65536" are both refused.
    if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) return refuse();
  }
  // The name localhost is turned into the literal here, so no name lookup decides where the server
  // binds.
  if (host == "127.0.0.1" || host == "localhost") return std::pair<std::string, int>("127.0.0.1", port);
  if (host == "::1") return std::pair<std::string, int>("::1", port);
  return refuse();
}

Status HeadlessShell::Run(core::ShellOptions options) {
  auto addr = ParseListenAddress(options_.listen);
  if (!addr) return addr.error();

  // One instance per profile, window or headless alike: a second start hands
  // its arguments to the running one and ends.
  std::unique_ptr<SingleInstance> instance;
  if (!options.singleInstanceID.empty()) {
    auto dir = platform::PrivateRuntimeDir();
    if (!dir) return Error::Wrap("single instance", dir.error());
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto si = SingleInstance::Acquire(*dir, options.singleInstanceID, core::ProcessArgs(), ec ? "" : cwd.string(),
                                      options.onSecondInstance);
    if (!si) return Error::Wrap("single instance", si.error());
    // Tested before the token and the server are made, so a start that hands over opens no port.
    if ((*si)->role() == SingleInstance::Role::HandedOver) {
      std::cerr << "another instance is running; handed over to it" << std::endl;
      return OK();
    }
    instance = std::move(*si);
  }

  auto token = newToken();
  if (!token) return token.error();

  // Declared before the server, which refers to it, and so destroyed after it.
  EventHub hub;
  BridgeServer server(options.bindings, options.assets, hub, *token);
  auto port = server.Listen(addr->first, addr->second);
  if (!port) return Error::Wrap("headless bridge", port.error());

  const std::string urlHost = addr->first == "::1" ? "[::1]" : addr->first;
  std::ostream& out = options_.announce ? *options_.announce : std::cout;
  out << "bridge: http://" << urlHost << ":" << *port << "/?token=" << *token << std::endl;

  Context ctx = Context::WithCancel(Context::Background());
  auto handle = std::make_shared<headlessHandle>(ctx, hub);
  std::unique_ptr<signalWatch> signals;
  if (options_.handleSignals) signals = std::make_unique<signalWatch>(ctx);

  std::thread startup;
  // The hook has a thread of its own so that Run can go on to wait for the quit, even while
  // startup is still working.
  if (options.onStartup) startup = std::thread([hook = options.onStartup, handle] { hook(handle); });
  ctx.Wait();
  // The shutdown hook runs while the server still answers. The startup thread is joined last, so
  // Run does not return before the startup hook has.
  if (options.onShutdown) options.onShutdown();
  server.Stop();
  if (startup.joinable()) startup.join();
  return OK();
}

}  // namespace tavrio::shell
