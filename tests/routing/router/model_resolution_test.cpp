#include "routing/router/model_resolution.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace test_support;

// The second argument is the provider and the third the upstream id, so model "a" has the public
// id p1/gpt-x. Order matters here: a later test takes c.models[0] as "a".
config::AppConfig resolution_config() {
  config::AppConfig c;
  c.providers = {provider("p1"), provider("p2")};
  c.models = {
      model("a", "p1", "gpt-x"),
      model("b", "p2", "gpt-x"),  // same upstream id under another provider
      model("c", "p1", "claude", /*enabled=*/false),
      model("shared", "p1", "m1"),
      model("x2", "p2", "shared"),  // its upstream id is another model's configured id
      model("cfg", "p2", "up-cfg"),
  };
  c.routes = {make_route("r1", "round_robin", {"a"}), make_route("r2", "fixed", {"b"}, /*enabled=*/false)};
  return c;
}

// The name appears exactly as requested, prefix included, so a failing "model/cfg" must be
// reported as "model/cfg" and not as "cfg".
std::string unknown(const std::string& name) {
  return "Unknown model: " + name + ". Use a configured model or an velmora/ route ID.";
}
std::string ambiguous(const std::string& name) {
  return "Ambiguous model: " + name + ". Use <provider>/<model> to select a provider explicitly.";
}

// One resolution against the expected name, or the error text when one is given.
void expect_resolution(const Result<std::optional<std::string>>& r, const std::optional<std::string>& virtual_name,
                       const std::string& error, const char* label) {
  // An empty error means success is expected. The ASSERT lines leave only this helper, before the
  // result is read in the wrong state, and the caller's loop goes on to its next row.
  if (error.empty()) {
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message;
    EXPECT_EQ(*r, virtual_name) << label;
  } else {
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error().message, error) << label;
  }
}

TEST(ResolveRequestedModel, Table) {
  const config::AppConfig c = resolution_config();
  struct Row {
    const char* label;
    std::optional<std::string> requested;
    std::optional<std::string> virtual_name;  // when it resolves
    std::string error;                        // when it fails
  };
  // "velmora/model/up-cfg" shows a rewrite inside the velmora/ form: no model has that configured
  // id, but cfg has it as its upstream id, so the answer is velmora/model/cfg. "velmora/nowhere",
  // by contrast, comes back without any lookup.
  const std::vector<Row> rows = {
      {"no name", std::nullopt, std::nullopt, ""},
      {"auto", "auto", "velmora/auto", ""},
      {"Auto is an ordinary name", "Auto", std::nullopt, unknown("Auto")},
      {"velmora/auto unchanged", "velmora/auto", "velmora/auto", ""},
      {"velmora/ route form unchanged without lookup", "velmora/nowhere", "velmora/nowhere", ""},
      {"virtual model of a disabled model", "velmora/model/c", "velmora/model/c", ""},
      {"virtual model of a configured id", "velmora/model/cfg", "velmora/model/cfg", ""},
      {"velmora/model/ with an upstream id", "velmora/model/up-cfg", "velmora/model/cfg", ""},
      {"velmora/model/ naming nothing", "velmora/model/zz", std::nullopt, unknown("velmora/model/zz")},
      {"route/ form", "route/r1", "velmora/r1", ""},
      {"velmora/route/ form", "velmora/route/r1", "velmora/r1", ""},
      {"route/ form of a disabled route", "route/r2", "velmora/r2", ""},
      {"route/ form of a missing route", "route/nope", std::nullopt, unknown("route/nope")},
      {"velmora/route/ form of a missing route", "velmora/route/nope", std::nullopt, unknown("velmora/route/nope")},
      {"public id p1", "p1/gpt-x", "velmora/model/a", ""},
      {"public id p2", "p2/gpt-x", "velmora/model/b", ""},
      {"upstream id under two providers", "gpt-x", std::nullopt, ambiguous("gpt-x")},
      {"configured id of one, upstream id of another", "shared", std::nullopt, ambiguous("shared")},
      {"configured id", "cfg", "velmora/model/cfg", ""},
      {"upstream id of a disabled model", "claude", "velmora/model/c", ""},
      {"model/ with a configured id only", "model/cfg", std::nullopt, unknown("model/cfg")},
      {"model/ with an upstream id", "model/up-cfg", "velmora/model/cfg", ""},
      {"model/ with a public id", "model/p1/claude", "velmora/model/c", ""},
      {"model/ with an ambiguous upstream id", "model/gpt-x", std::nullopt, ambiguous("model/gpt-x")},
      {"unknown", "nothing", std::nullopt, unknown("nothing")},
      {"case matters", "P1/GPT-X", std::nullopt, unknown("P1/GPT-X")},
  };
  // The references form over every model and route answers alike.
  const std::vector<const config::Model*> refs = refs_of(c.models);
  for (const Row& row : rows) {
    // Both overloads are called before the loop body runs, and both results are held to the same
    // row.
    for (const auto& r :
         {resolve_requested_model(c, row.requested), resolve_requested_model(refs, c.routes, row.requested)}) {
      expect_resolution(r, row.virtual_name, row.error, row.label);
    }
    // Exactly the names that come back as they are may be kept without resolving.
    if (row.requested) {
      // "velmora/auto" resolves to itself, so it counts as unchanged. "auto" resolves to
      // velmora/auto and "zz" names fail, so neither may be kept as it is.
      const bool same = row.error.empty() && row.virtual_name == row.requested;
      EXPECT_EQ(resolves_unchanged(c, *row.requested), same) << row.label;
      EXPECT_EQ(resolves_unchanged(refs, *row.requested), same) << row.label;
    }
  }
}

// Over a narrowed list only the models and routes left are looked at.
TEST(ResolveRequestedModel, ReferencesSeeOnlyWhatIsLeft) {
  const config::AppConfig c = resolution_config();
  // Holds a pointer into c.models, so c must outlive the list and its models must not be resized
  // meanwhile.
  const std::vector<const config::Model*> only_a = {&c.models[0]};
  const std::vector<config::RouteRule> no_routes;
  struct Row {
    const char* label;
    std::string requested;
    std::optional<std::string> virtual_name;  // when it resolves
    std::string error;                        // when it fails
  };
  // "gpt-x" is ambiguous over the full configuration but unique once b is left out.
  // "velmora/model/b" must then fail, which shows that the velmora/model/ form is checked against
  // the list given.
  const std::vector<Row> rows = {
      {"upstream id left to one model", "gpt-x", "velmora/model/a", ""},
      {"virtual model kept", "velmora/model/a", "velmora/model/a", ""},
      {"virtual model dropped", "velmora/model/b", std::nullopt, unknown("velmora/model/b")},
      {"configured id dropped", "cfg", std::nullopt, unknown("cfg")},
      {"route not among the routes", "route/r1", std::nullopt, unknown("route/r1")},
  };
  for (const Row& row : rows) {
    expect_resolution(resolve_requested_model(only_a, no_routes, row.requested), row.virtual_name, row.error,
                      row.label);
    EXPECT_EQ(resolves_unchanged(only_a, row.requested), row.error.empty() && row.virtual_name == row.requested)
        << row.label;
  }
}

TEST(ResolveRequestedModel, PublicIdJoinsProviderIdAndUpstreamId) {
  // The model's own configured id, "local", takes no part, and the colon in the upstream id is
  // kept as it stands.
  EXPECT_EQ(public_model_id(model("local", "ollama-1", "llama3:8b")), "ollama-1/llama3:8b");
}

}  // namespace
}  // namespace velmora::routing
