// POST /__velmora/invoke: {"cmd", "args"} in, NDJSON out: {"progress": ..}
// lines as the command sends them, then {"ok": result} or {"error": "text"}.

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/error.hpp>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "shell/bridge_routes.h"
#include "shell/bridge_server.h"

namespace velmora::shell {
namespace {

namespace asio = boost::asio;

// {"ok": answer} or {"error": "text"}, and a line break, in pieces.
std::vector<std::string> answer_line(Result<JsonText> result) {
  std::vector<std::string> pieces;
  if (result.ok()) {
    // The result is JSON text already, so its blocks are moved in between the two wrapper pieces
    // without being parsed or joined: a result of 5 leaves as {"ok":5} and a line break.
    pieces.push_back("{\"ok\":");
    for (std::string& block : std::move(*result).take_blocks()) pieces.push_back(std::move(block));
    pieces.push_back("}\n");
  } else {
    // The message goes through the JSON writer because it is plain text: a quote or line break in
    // it has to be escaped to keep the answer on one line.
    nlohmann::ordered_json line;
    line["error"] = result.error().message;
    pieces.push_back(json::compact_json(line) + "\n");
  }
  return pieces;
}

// Runs the command and pushes its answer as the last line.
asio::awaitable<void> run_command(std::shared_ptr<const CommandTable> table, std::string cmd, nlohmann::json args,
                                  CommandContext context, std::shared_ptr<LineStream> lines) {
  Result<JsonText> result = co_await invoke_command_text(*table, std::move(cmd), std::move(args), std::move(context));
  // Marked last, so the stream drops whatever is pushed afterwards, such as a late progress line.
  lines->push(answer_line(std::move(result)), true);
}

// Starts its command once the head is out. A started command runs to its end
// on the runtime even when the page goes away; an immediate one runs inline.
class InvokeBody final : public LineBody {
 public:
  InvokeBody(const asio::any_io_executor& strand, const BridgeContext& bridge, std::string cmd, nlohmann::json args)
      : LineBody(strand, /*ping=*/false),
        runtime_(bridge.executors.runtime),
        commands_(bridge.commands),
        app_(bridge.app),
        cmd_(std::move(cmd)),
        args_(std::move(args)) {}

 private:
  asio::awaitable<void> begin() override {
    // The callbacks below hold this pointer rather than the body, which may be destroyed while the
    // command still runs. Its destructor closes the stream, and later pushes are then dropped.
    std::shared_ptr<LineStream> lines = this->lines();
    CommandContext context;
    context.app = app_;
    context.progress = [lines](std::string_view text) {
      // The text is inserted as it stands, so the command must pass valid JSON without a line
      // break.
      std::string line = "{\"progress\":";
      line.append(text);
      line.append("}\n");
      lines->push(std::move(line));
    };
    const CommandEntry* entry = find_command_entry(cmd_);
    // An inline command finishes before next() takes any lines, so its progress lines wait in the
    // stream and leave with the answer. An unknown name has no entry and takes the spawned path.
    if (entry != nullptr && entry->immediate) {
      co_await run_command(commands_, std::move(cmd_), std::move(args_), std::move(context), lines);
    } else {
      asio::co_spawn(runtime_, run_command(commands_, std::move(cmd_), std::move(args_), std::move(context), lines),
                     [lines](std::exception_ptr e) {
                       // A command that throws has pushed no last piece, and the body would wait
                       // on without one.
                       if (e) lines->push(answer_line(make_error("Command failed")), true);
                     });
    }
  }

  asio::any_io_executor runtime_;
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<AppState> app_;
  std::string cmd_;
  nlohmann::json args_;
};

}  // namespace

asio::awaitable<gateway::Reply> answer_invoke(const BridgeContext& bridge, gateway::Connection& conn,
                                              boost::beast::flat_buffer& buffer, gateway::Parser& parser,
                                              const gateway::SessionRequest& request) {
  if (request.method != "POST") co_return closing_reply(405, "POST");
  // A declared length over the limit is refused before reading; a body without a declared length
  // meets the same limit during the read.
  if (auto length = parser.content_length(); length && *length > kBridgeBodyLimit) co_return closing_reply(413);
  if (!parser.is_done()) {
    const boost::system::error_code ec = co_await gateway::read_request_body(conn, buffer, parser, kBridgeBodyLimit);
    if (ec == boost::beast::http::error::body_limit) co_return closing_reply(413);
    if (ec) {
      gateway::Reply dropped;
      dropped.dropped = true;
      co_return dropped;
    }
  }
  // Depth-limited before anything walks the value.
  nlohmann::json call;
  json::TextSource source(parser.get().body());
  Status parsed = json::read_json(source, call);
  if (parsed.ok()) parsed = source.finish();
  // The order matters: the members are looked up only once the value is known to be an object.
  // Missing or null args pass, while an array or a string gives 400.
  const bool well_formed = parsed.ok() && call.is_object() && call.contains("cmd") && call["cmd"].is_string() &&
                           (!call.contains("args") || call["args"].is_object() || call["args"].is_null());
  if (!well_formed) co_return closing_reply(400);
  std::string cmd = call["cmd"].get<std::string>();
  // Missing or null args become {}, so the command is handed an object in either case.
  nlohmann::json args =
      call.contains("args") && call["args"].is_object() ? std::move(call["args"]) : nlohmann::json::object();
  // Nothing has run yet: the command starts in begin(), at the first next() of this body.
  co_return streamed_reply(
      "application/x-ndjson", request.version,
      std::make_unique<InvokeBody>(conn.stream.get_executor(), bridge, std::move(cmd), std::move(args)));
}

}  // namespace velmora::shell
