/*
 * Tests how names under the "velmora/" prefix are split into a kind, an id and a binding, how such
 * names are built, and how records are looked up by id. Parsing and building are checked against
 * each other, so that a built name reads back to the id it came from. The lookups compare ids
 * exactly and return pointers into the configuration.
 */
#include "config/records/virtual_names.h"

#include <gtest/gtest.h>

#include "config/records/app_config_lookup.h"

namespace velmora::config {
namespace {

TEST(ParseVirtualName, NamesTheKindAndTheId) {
  struct Case {
    const char* label;
    std::string_view name;
    std::optional<VirtualKind> kind;  // none: not a virtual name
    std::string_view id;
    std::string_view binding;
  };
  // The binding is all the text after "velmora/", while the id also loses "model/" or "route/":
  // "velmora/model/p/up" gives binding "model/p/up" and id "p/up". Without the second slash,
  // "velmora/model" is an ordinary route called "model".
  const Case cases[] = {
      {"automatic", "velmora/auto", VirtualKind::automatic, "auto", "auto"},
      {"route", "velmora/fast-lane", VirtualKind::route, "fast-lane", "fast-lane"},
      {"model", "velmora/model/m1", VirtualKind::model, "m1", "model/m1"},
      {"route alias", "velmora/route/r1", VirtualKind::route_alias, "r1", "route/r1"},
      {"model with a slash in its id", "velmora/model/p/up", VirtualKind::model, "p/up", "model/p/up"},
      {"prefix alone is an empty route", "velmora/", VirtualKind::route, "", ""},
      {"empty model id", "velmora/model/", VirtualKind::model, "", "model/"},
      {"auto with more text is a route", "velmora/auto2", VirtualKind::route, "auto2", "auto2"},
      {"model without its slash is a route", "velmora/model", VirtualKind::route, "model", "model"},
      {"bare auto is not virtual", "auto", std::nullopt, "", ""},
      {"upper case prefix is not virtual", "Velmora/auto", std::nullopt, "", ""},
      {"provider and model", "openrouter/gpt", std::nullopt, "", ""},
      {"empty", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<VirtualName> parsed = parse_virtual_name(c.name);
    // is_virtual_name must agree with the parser on each row, including names with an empty id,
    // which still count as virtual.
    EXPECT_EQ(is_virtual_name(c.name), c.kind.has_value()) << c.label;
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.label;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind) << c.label;
    EXPECT_EQ(parsed->id, c.id) << c.label;
    EXPECT_EQ(parsed->binding, c.binding) << c.label;
  }
}

TEST(VirtualNameText, BuildsWhatParsingReads) {
  EXPECT_EQ(virtual_name("fast-lane"), "velmora/fast-lane");
  EXPECT_EQ(virtual_name("model/m1"), "velmora/model/m1");
  EXPECT_EQ(virtual_model_name("m1"), "velmora/model/m1");
  EXPECT_EQ(parse_virtual_name(virtual_model_name("p/up"))->id, "p/up");
}

TEST(AppConfigLookup, FindsTheFirstRecordWithTheId) {
  AppConfig config;
  config.providers.resize(3);
  config.providers[0].id = "a";
  config.providers[1].id = "b";
  config.providers[2].id = "b";
  config.models.resize(2);
  config.models[0].id = "m";
  config.models[1].id = "m2";
  config.routes.resize(1);
  config.routes[0].id = "r";

  // Comparing addresses proves which of the two equal ids was found; comparing ids could not tell
  // them apart.
  EXPECT_EQ(find_provider(config, "b"), &config.providers[1]) << "repeated id: the first wins";
  EXPECT_EQ(find_provider(config, "B"), nullptr) << "ids compare exactly";
  EXPECT_EQ(find_model(config, "m"), &config.models[0]) << "no prefix match";
  EXPECT_EQ(find_model(config, "m2"), &config.models[1]);
  EXPECT_EQ(find_model(config, ""), nullptr);
  EXPECT_EQ(find_route(config, "r"), &config.routes[0]);
  EXPECT_EQ(find_route(config, "auto"), nullptr);
  // The span begins at "m2", so "m" lies outside it even though the configuration holds it.
  EXPECT_EQ(find_model(std::span<const Model>(config.models).subspan(1), "m"), nullptr);
}

}  // namespace
}  // namespace velmora::config
