// The UI binding of every public method: arguments arrive as a JSON array
// and are decoded into the method's parameter types; the result (or error
// text) goes back as JSON. Missing trailing arguments and nulls decode to the
// type's empty value (a record argument stays null); extra arguments and
// values of the wrong type are refused before the method runs.
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/app/shared_app.h"

namespace tavrio::core {
namespace {

using json = nlohmann::json;

template <typename T>
struct isResult : std::false_type {};
template <typename T>
struct isResult<Result<T>> : std::true_type {
  using value_type = T;
};

template <typename T>
T decodeArg(const json& args, size_t i) {
  if (i >= args.size() || args[i].is_null()) {
    if constexpr (std::is_same_v<T, json>) {
      return json(nullptr);
    } else {
      return T{};
    }
  }
  return args[i].get<T>();
}

template <typename R>
Result<json> encodeResult(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (isResult<D>::value) {
    if (!r) return r.error();
    if constexpr (std::is_void_v<typename isResult<D>::value_type>) {
      return json(nullptr);
    } else {
      return json(std::forward<R>(r).value());
    }
  } else {
    return json(std::forward<R>(r));
  }
}

template <typename R, typename... A, size_t... I>
Result<json> invoke(SharedApp& app, const std::string& name, R (SharedApp::*fn)(A...), const json& args,
                    std::index_sequence<I...>) {
  std::tuple<std::decay_t<A>...> decoded;
  size_t at = 0;
  try {
    ((at = I, std::get<I>(decoded) = decodeArg<std::decay_t<A>>(args, I)), ...);
  } catch (const json::exception& e) {
    return Error(fmt::format("{}: invalid argument {}: {}", name, at + 1, e.what()));
  }
  if constexpr (std::is_void_v<R>) {
    (app.*fn)(std::get<I>(decoded)...);
    return json(nullptr);
  } else {
    return encodeResult((app.*fn)(std::get<I>(decoded)...));
  }
}

template <typename R, typename... A>
BoundMethod bindMethod(const std::shared_ptr<SharedApp>& app, const std::string& name, R (SharedApp::*fn)(A...)) {
  std::weak_ptr<SharedApp> weak = app;
  return [weak, name, fn](const json& args) -> Result<json> {
    auto self = weak.lock();
    if (!self) return Error("application is shutting down");
    if (!args.is_null() && !args.is_array()) return Error(fmt::format("{}: arguments must be a JSON array", name));
    const size_t given = args.is_array() ? args.size() : 0;
    if (given > sizeof...(A)) {
      return Error(fmt::format("{} takes {} arguments, got {}", name, sizeof...(A), given));
    }
    // Both branches are lvalues, so the arguments are passed on, never copied.
    static const json noArgs = json::array();
    try {
      return invoke(*self, name, fn, args.is_array() ? args : noArgs, std::index_sequence_for<A...>{});
    } catch (const std::exception& e) {
      // Nothing a method throws may cross into the shell's worker.
      return Error(fmt::format("{}: {}", name, e.what()));
    }
  };
}

}  // namespace

Bindings SharedApp::bindings() {
  auto self = shared_from_this();
  Bindings b;
#define TAVRIO_BIND(m) b[#m] = bindMethod(self, #m, &SharedApp::m)
  TAVRIO_BIND(LoginWithVPNKey);
  TAVRIO_BIND(ForceBindPublicRequest);
  TAVRIO_BIND(GetRequest);
  TAVRIO_BIND(DownloadAWGKey);
  TAVRIO_BIND(GetOTPCode);
  TAVRIO_BIND(CheckOTPCode);
  TAVRIO_BIND(SaveUserData);
  TAVRIO_BIND(LoadUserData);
  TAVRIO_BIND(ClearUserData);
  TAVRIO_BIND(SavePreferences);
  TAVRIO_BIND(LoadPreferences);
  TAVRIO_BIND(ConnectAWG);
  TAVRIO_BIND(ConnectAWGWithOptions);
  TAVRIO_BIND(DisconnectAWG);
  TAVRIO_BIND(GetAWGStatus);
  TAVRIO_BIND(IsAWGConnected);
  TAVRIO_BIND(GetConnections);
  TAVRIO_BIND(GetSettings);
  TAVRIO_BIND(GetSettingValues);
  TAVRIO_BIND(GetSettingValue);
  TAVRIO_BIND(UpdateSetting);
  TAVRIO_BIND(GetCountries);
  TAVRIO_BIND(CheckChangeServer);
  TAVRIO_BIND(ChangeServer);
  TAVRIO_BIND(GetFAQConfig);
  TAVRIO_BIND(GetSupportLink);
  TAVRIO_BIND(GetSupportEmail);
  TAVRIO_BIND(GetSupportChatURL);
  TAVRIO_BIND(GetTelegramChannelLink);
  TAVRIO_BIND(GetProfileBotLink);
  TAVRIO_BIND(IsChangeServerEnabled);
  TAVRIO_BIND(IsInviteCodeOnLoginEnabled);
  TAVRIO_BIND(IsBackgroundConfigRefreshEnabled);
  TAVRIO_BIND(GetConfigRefreshIntervalMinutes);
  TAVRIO_BIND(GenerateSupportInfo);
  TAVRIO_BIND(GetSystemInfo);
  TAVRIO_BIND(GenerateHWID);
  TAVRIO_BIND(SetClipboardText);
  TAVRIO_BIND(LogUI);
  TAVRIO_BIND(GetAppVersion);
  TAVRIO_BIND(CheckForUpdate);
  TAVRIO_BIND(IsRequiredUpdate);
  TAVRIO_BIND(GetUpdateInfo);
  TAVRIO_BIND(GetAvailableUpdateText);
  TAVRIO_BIND(GetRequiredUpdateText);
  TAVRIO_BIND(ApplyUpdate);
  TAVRIO_BIND(ApplyRequiredUpdate);
  TAVRIO_BIND(StartInstallIfNeeded);
#undef TAVRIO_BIND
  // Startup takes the shell itself, which the page cannot supply; only the
  // shell's start-up hook runs it.
  b["Startup"] = [](const json&) -> Result<json> { return Error("Startup is run by the window shell only"); };
  return b;
}

}  // namespace tavrio::core
