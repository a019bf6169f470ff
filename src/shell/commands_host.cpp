// The shell.* host functions the page calls: window controls, the tray, the version,
// the update check, download and install, restart and opening links.

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/version.h"
#include "http/http_client.h"
#include "platform/opener.h"
#include "shell/app.h"
#include "shell/app_state.h"
#include "shell/command_declaration.h"
#include "shell/command_steps.h"
#include "shell/executors.h"
#include "shell/host_commands.h"
#include "shell/updater.h"

namespace velmora::shell {
namespace asio = boost::asio;

namespace {

using detail::command;
using Env = std::shared_ptr<HostCommandEnv>;

// The restart waits this long after its answer, so the page gets it first.
constexpr auto kRestartDelay = std::chrono::milliseconds(100);

struct ResizeArgs {
  std::string edge;
  static constexpr auto fields() { return std::tuple{arg("edge", &ResizeArgs::edge)}; }
};

// Declares onProgress as an argument of the command. The handler does not read this field; it
// reports through the context's progress channel.
struct InstallUpdateArgs {
  ProgressChannel on_progress;
  static constexpr auto fields() { return std::tuple{arg("onProgress", &InstallUpdateArgs::on_progress)}; }
};

struct OpenUrlArgs {
  std::string url;
  static constexpr auto fields() { return std::tuple{arg("url", &OpenUrlArgs::url)}; }
};

// Reads the host pointer afresh for each call and turns null into an error the page can show, so
// callers may dereference a successful result. The pointer is borrowed, not owned.
Result<Host*> host_of(const HostCommandEnv& env) {
  Host* host = env.host.load();
  if (host == nullptr) return make_error("The window is not ready yet");
  return host;
}

// Creates the HTTP client on first use and shares it between checking and downloading. The mutex
// keeps two concurrent commands from each creating one, and the returned shared_ptr keeps the
// client alive after the lock is released.
Result<std::shared_ptr<http::HttpClient>> update_client(HostCommandEnv& env) {
  std::lock_guard lock(env.mu);
  if (!env.client) {
    ASSIGN_OR_RETURN(env.client, http::HttpClient::create(env.client_options));
  }
  return env.client;
}

// Both the check and the install take their settings from here, so they work with the same
// manifest address and public key.
UpdaterSettings updater_settings(const HostCommandEnv& env) {
  return UpdaterSettings{env.manifest_url, env.public_key};
}

// Runs a host call that answers through a callback, resuming here.
asio::awaitable<bool> host_answer(Host& host, void (Host::*call)(std::function<void(bool)>)) {
  // The coroutine stays suspended until the host invokes the callback, so the host must answer
  // exactly once: without a call it never resumes, and the completion handler can be used only one
  // time.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&host, call](auto handler) {
        // std::function needs a copyable callable, but the completion handler can only be moved.
        // Holding it in a shared_ptr makes the lambda copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        (host.*call)([shared](bool answer) {
          // The host may answer on a thread of its own. Posting to the handler's executor resumes
          // the coroutine where it was running before, not inside the host's callback.
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, answer]() mutable { std::move (*shared)(answer); });
        });
      },
      asio::use_awaitable);
}

// The handlers take their env first and by value: their coroutine frames keep
// it alive across suspensions.
template <void (Host::*Call)()>
CommandTask window_call(Env env, CommandContext&, const NoArgs&) {
  // Call is a template parameter, so each window function becomes its own handler with the same
  // null check. The answer is null because these host calls report nothing back.
  Result<Host*> host = host_of(*env);
  if (!host.ok()) co_return std::move(host).error();
  ((*host)->*Call)();
  co_return detail::null_answer();
}

template <void (Host::*Call)(std::function<void(bool)>)>
CommandTask host_question(Env env, CommandContext&, const NoArgs&) {
  Result<Host*> host = host_of(*env);
  if (!host.ok()) co_return std::move(host).error();
  // Unlike window_call, this waits for the host's callback and passes its bool to the page.
  const bool answer = co_await host_answer(**host, Call);
  co_return detail::value_answer(nlohmann::ordered_json(answer));
}

// Passes the edge text to the host as received; its meaning is left to the host.
CommandTask window_start_resize(Env env, CommandContext&, const ResizeArgs& args) {
  Result<Host*> host = host_of(*env);
  if (!host.ok()) co_return std::move(host).error();
  (*host)->start_window_resize(args.edge);
  co_return detail::null_answer();
}

CommandTask app_version(Env env, CommandContext&, const NoArgs&) {
  co_return detail::value_answer(nlohmann::ordered_json(env->version));
}

CommandTask check_update(Env env, CommandContext&, const NoArgs&) {
  Result<std::shared_ptr<http::HttpClient>> client = update_client(*env);
  if (!client.ok()) co_return make_error("Could not check for updates: " + client.error().full_message());
  const UpdaterSettings settings = updater_settings(*env);
  Result<std::optional<UpdateOffer>> checked = co_await check_for_update(**client, settings, env->version);
  if (!checked.ok()) co_return std::move(checked).error();
  {
    std::lock_guard lock(env->mu);
    // Stored even when empty, so a check that finds no update also clears an earlier offer. A
    // failed check has returned above and leaves the previous offer in place.
    env->offer = *checked;
  }
  // Null tells the page that there is no update, as distinct from an error.
  if (!*checked) co_return detail::null_answer();
  const UpdateOffer& offer = **checked;
  // Notes and date are added only when the offer has them: an offer with version 2.0 and neither
  // of them answers {"version":"2.0"}.
  nlohmann::ordered_json info = {{"version", offer.version}};
  if (!offer.notes.empty()) info["notes"] = offer.notes;
  if (!offer.pub_date.empty()) info["date"] = offer.pub_date;
  co_return detail::value_answer(info);
}

// Installs the offer remembered by the last successful check_update; the page passes no version or
// address. The missing offer and the missing program path are refused before a client is
// requested.
CommandTask download_and_install(Env env, CommandContext& context, const InstallUpdateArgs&) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(env->mu);
    // Copied under the mutex, so a check that replaces the stored offer during the download does
    // not change what is being installed.
    offer = env->offer;
  }
  if (!offer) co_return make_error("There is no update to install; check for updates first");
  if (!env->executable) co_return make_error("Could not install the update: the program's file was not found");
  Result<std::shared_ptr<http::HttpClient>> client = update_client(*env);
  if (!client.ok()) co_return make_error("Could not download the update: " + client.error().full_message());
  // Holds its own copy of the progress channel because it is called from the blocking pool. Total
  // stays null while the size is unknown, for example {"downloaded":1024,"total":null}.
  DownloadProgress report = [progress = context.progress](std::uint64_t received, std::optional<std::uint64_t> total) {
    nlohmann::ordered_json line = {{"downloaded", received}, {"total", nullptr}};
    if (total) line["total"] = *total;
    progress(line.dump());
  };
  // Verifying and writing hundreds of megabytes blocks: the whole download
  // runs on the blocking pool, never on the runtime's threads.
  const UpdaterSettings settings = updater_settings(*env);
  // This coroutine is suspended until the download ends, so its locals, the client, settings and
  // offer, outlive the spawned work that is given them. It then resumes on its own executor.
  Status installed = co_await asio::co_spawn(
      context.app->executors->blocking,
      download_and_install_update(**client, settings, *offer, *env->executable, std::move(report)),
      asio::use_awaitable);
  if (!installed.ok()) co_return std::move(installed).error();
  co_return detail::null_answer();
}

// Runs detached after the restart command has answered. The exit code, not a message, is what
// tells a restart from an ordinary exit.
asio::awaitable<void> restart_soon(Host* host) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
  co_await timer.async_wait(asio::use_awaitable);
  host->request_exit(kRestartExitCode);
}

// Wraps the blocking call in a coroutine so that co_spawn can run it on another executor.
asio::awaitable<Status> open_in_browser(std::string url) {
  co_return platform::open_url(url);
}

CommandTask restart(Env env, CommandContext& context, const NoArgs&) {
  // Checked before anything is spawned, so a missing window is reported to the page; the detached
  // coroutine could not report it.
  Result<Host*> host = host_of(*env);
  if (!host.ok()) co_return std::move(host).error();
  // Not awaited: waiting here would hold back the answer until the exit had already been
  // requested.
  asio::co_spawn(context.app->executors->runtime, restart_soon(*host), asio::detached);
  co_return detail::null_answer();
}

CommandTask open_url(Env, CommandContext& context, const OpenUrlArgs& args) {
  // The opener waits for xdg-open (up to its time limit): off the runtime.
  Status opened =
      co_await asio::co_spawn(context.app->executors->blocking, open_in_browser(args.url), asio::use_awaitable);
  if (!opened.ok()) co_return std::move(opened).error();
  co_return detail::null_answer();
}

// The host functions in the order the page lists them.
constexpr std::array kHostCommands = {
    command<&window_call<&Host::minimize_window>>("shell.window_minimize"),
    command<&window_call<&Host::close_window>>("shell.window_close"),
    command<&window_call<&Host::start_window_drag>>("shell.window_start_drag"),
    command<&host_question<&Host::toggle_maximize_window>>("shell.window_toggle_maximize"),
    command<&window_start_resize>("shell.window_start_resize"),
    command<&host_question<&Host::query_tray>>("shell.has_tray"),
    command<&app_version>("shell.app_version"),
    command<&check_update>("shell.check_update"),
    command<&download_and_install>("shell.download_and_install_update"),
    command<&restart>("shell.restart"),
    command<&open_url>("shell.open_url"),
};

// Adding or removing an entry stops the build until this number is changed as well, a reminder to
// bring the page in line.
static_assert(kHostCommands.size() == 11, "the page calls 11 host functions");
static_assert(detail::names_unique(kHostCommands), "a host function is declared twice");
static_assert(detail::count_named(kHostCommands, "shell.") == kHostCommands.size(), "host functions are named shell.*");

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const std::vector<CommandEntry>& host_command_entries() {
  static const std::vector<CommandEntry> entries = detail::entries_of(kHostCommands);
  return entries;
}

// Fills in what is known before a window exists; the HTTP client is left to update_client. An
// empty executable is accepted here and makes only download_and_install refuse.
std::shared_ptr<HostCommandEnv> make_host_command_env(std::optional<std::filesystem::path> executable) {
  auto env = std::make_shared<HostCommandEnv>();
  // The full qualification is needed because the handler app_version in this namespace would
  // otherwise be found first.
  env->version = std::string(::velmora::app_version());
  const UpdaterSettings built_in = built_in_updater_settings();
  env->manifest_url = built_in.manifest_url;
  env->public_key = built_in.public_key;
  env->executable = std::move(executable);
  return env;
}

// All handlers share this one env, which is how the offer stored by check_update reaches
// download_and_install.
void register_host_commands(CommandTable& table, std::shared_ptr<HostCommandEnv> env) {
  detail::add_all(table, kHostCommands, env);
}

}  // namespace velmora::shell
