/*
 * Checks that a writer which is handed earlier versions of a config still produces, byte for byte,
 * the text app_config_to_json builds from scratch. A fixture builds one large document; the tests
 * edit it, write it and compare the two texts. A version is written first and then kept, and the
 * kept one is the base for later writes. One test makes single named edits, one runs seeded random
 * sequences in which some versions are not kept, and one makes a write fail on bad bytes and
 * checks that the next one is still right.
 */
#include "config/records/app_config_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velmora::config {
namespace {

// Fields vary with different periods, so neighbouring events differ and the optional cost comes
// and goes. For instance, event(10) has a cost of 0.001, savings of 5.0 and success false, while
// event(11) has no cost set and success true. The quotes, the newline and the accented letter give
// the serialisers more than plain ASCII to handle.
RouteEvent event(int i) {
  RouteEvent e;
  e.id = "event-" + std::to_string(i);
  e.created_at = "2026-12-01T10:00:00.123456+00:00";
  e.endpoint = "chat/completions";
  e.provider_name = "Provider \"" + std::to_string(i % 3) + "\"";
  e.model_name = "Modèle " + std::to_string(i % 7);
  e.reason = "Balanced score\nfavoured the fastest";
  e.source = "local";
  e.estimated_input_tokens = 1000 + static_cast<std::uint64_t>(i);
  if (i % 2 == 0) e.estimated_cost = 0.0001 * i;
  e.estimated_savings = 0.5 * i;
  e.success = i % 5 != 0;
  return e;
}

// Only `at` makes samples differ: sample(6) is a failure with a first content time, sample(7) a
// success with none set. The same `at` gives an equal sample wherever it is used.
Sample sample(std::int64_t at) {
  Sample s;
  s.at = at;
  // The fingerprint is itself JSON text, so its quotes must be escaped inside the document.
  s.fingerprint = R"(["p","m","https://x","chat_completions",""])";
  s.success = at % 3 != 0;
  if (at % 2 == 0) s.first_content_ms = 400;
  s.duration_ms = 2300;
  s.output_tokens = 512;
  s.context_tokens = 9000;
  return s;
}

// A busy installation in small: events, samples, providers, models, routes.
AppConfig busy_document() {
  // The result holds 3 providers, 12 models with 30 samples each, one route and 250 events. The
  // tests reach into it by fixed index and id, such as events[120] or "model-2-0", so smaller
  // counts or other ids would break them.
  AppConfig c = fresh_app_config();
  c.install_id = "00000000-0000-4000-8000-000000000000";
  for (int p = 0; p < 3; ++p) {
    Provider provider;
    provider.id = "provider-" + std::to_string(p);
    provider.name = "Provider " + std::to_string(p);
    provider.kind = ProviderKind::openai_compatible;
    provider.base_url = "https://api" + std::to_string(p) + ".example.com/v1";
    provider.enabled = true;
    c.providers.push_back(provider);
    for (int m = 0; m < 4; ++m) {
      Model model;
      model.id = "model-" + std::to_string(p) + "-" + std::to_string(m);
      model.provider_id = provider.id;
      model.model_id = "vendor/model-" + std::to_string(m);
      model.name = "Model " + std::to_string(m);
      model.input_cost_per_million = 0.5;
      c.models.push_back(model);
      // The first push creates the list through operator[]. Each model gets equal samples 0 to 29,
      // so the lists differ only by the model id they are filed under.
      for (int s = 0; s < 30; ++s) c.performance_samples[model.id].push_back(sample(s));
    }
  }
  RouteRule route;
  route.id = "route";
  route.name = "Route";
  route.strategy = "round_robin";
  route.model_ids = {"model-0-0", "model-1-0"};
  route.model_settings["model-0-0"] = {1, 100};
  c.routes = {route};
  // event(0) ends up at the front. The tests add newer events ahead of it and drop old ones from
  // the back.
  for (int i = 0; i < 250; ++i) c.events.push_back(event(i));
  return c;
}

// Uses EXPECT because a fatal assertion is only allowed in a function returning void. On failure
// the caller gets an empty string and its comparison still runs.
std::string full_text(const AppConfig& c) {
  Result<std::string> text = app_config_to_json(c);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Writes `c`, checks the text against the whole serialiser's, and keeps it.
void write_and_keep(AppConfigTextWriter& writer, const AppConfig& c) {
  // A fatal failure returns from this helper only; the calling test carries on. The checks come
  // before keep, so a version with wrong text does not become the base.
  ASSERT_TRUE(writer.write(c).ok());
  ASSERT_EQ(writer.text(), full_text(c));
  // The writer gets its own copy, since the tests go on editing `c` and a shared base would change
  // with it.
  writer.keep(std::make_shared<const AppConfig>(c));
}

// Each change from the document before it, written after the base was kept:
// the text is the whole serialiser's, including where equal values are
// written apart (0.0 and -0.0) and where a part moves or goes.
TEST(AppConfigTextWriter, EachChangeFromAKeptVersionWritesTheWholeSerialisersBytes) {
  // Each entry edits the busy document in place after it was kept. Negative zero needs its own
  // cases because it compares equal to 0.0 with ==, so plain equality cannot show that the earlier
  // text still fits.
  const std::vector<std::pair<const char*, std::function<void(AppConfig&)>>> cases = {
      {"nothing", [](AppConfig&) {}},
      {"one new event",
       [](AppConfig& c) {
         c.events.insert(c.events.begin(), event(1000));
         c.events.pop_back();
       }},
      {"a retried request: the same event twice",
       [](AppConfig& c) {
         // Three equal events now stand at the front. Passing an element of the same vector is
         // fine here, as the standard requires this insert to cope with it. The list is briefly
         // 252 long, and the resize drops the last two.
         c.events.insert(c.events.begin(), 2, c.events.front());
         c.events.resize(250);
       }},
      {"more new events than are kept",
       [](AppConfig& c) {
         c.events.clear();
         // Ids run from event-2000 to event-2249, so no event is shared with the kept version.
         for (int i = 0; i < 250; ++i) c.events.push_back(event(2000 + i));
       }},
      {"an event in the middle changed", [](AppConfig& c) { c.events[120].reason = "other"; }},
      {"an event's savings from 0.0 to -0.0", [](AppConfig& c) { c.events[3].estimated_savings = -0.0; }},
      {"an event's cost from 0.0 to -0.0", [](AppConfig& c) { c.events[4].estimated_cost = -0.0; }},
      {"an event's cost gone", [](AppConfig& c) { c.events[6].estimated_cost.reset(); }},
      {"an event's savings NaN", [](AppConfig& c) { c.events[7].estimated_savings = std::nan(""); }},
      {"no events", [](AppConfig& c) { c.events.clear(); }},
      {"a sample appended",
       [](AppConfig& c) {
         std::vector<Sample>& list = c.performance_samples["model-1-2"];
         // Removing the front before adding at the back leaves the length at 30: samples 1 to 29,
         // then 99.
         list.erase(list.begin());
         list.push_back(sample(99));
       }},
      {"two samples appended, the list past its cap",
       [](AppConfig& c) {
         std::vector<Sample>& list = c.performance_samples["model-1-3"];
         // Nothing leaves the front this time, so the list grows to 32.
         list.push_back(sample(100));
         list.push_back(sample(101));
       }},
      {"a sample in the middle changed", [](AppConfig& c) { c.performance_samples["model-2-0"][14].success = true; }},
      {"a sample's duplicate ahead of it",
       [](AppConfig& c) {
         std::vector<Sample>& list = c.performance_samples["model-0-2"];
         // Positions 3 and 4 now hold equal samples, so value alone cannot tell which one was
         // there before.
         list.insert(list.begin() + 3, list[3]);
       }},
      {"a list's newest samples gone", [](AppConfig& c) { c.performance_samples["model-1-1"].resize(10); }},
      {"a list started over",
       [](AppConfig& c) {
         c.performance_samples["model-2-1"] = {sample(200), sample(201)};
       }},
      {"a model's samples gone", [](AppConfig& c) { c.performance_samples.erase("model-0-0"); }},
      {"samples of a new model first in order", [](AppConfig& c) { c.performance_samples["a-new"] = {sample(1)}; }},
      {"samples of a new model last in order", [](AppConfig& c) { c.performance_samples["z-new"] = {sample(1)}; }},
      {"an empty sample list", [](AppConfig& c) { c.performance_samples["model-2-3"].clear(); }},
      {"a model price from 0.0 to -0.0", [](AppConfig& c) { c.models[1].cache_cost_per_million = -0.0; }},
      {"a provider renamed", [](AppConfig& c) { c.providers[2].name = "Renamed"; }},
      {"a model removed", [](AppConfig& c) { c.models.erase(c.models.begin()); }},
      {"a route's settings",
       [](AppConfig& c) {
         c.routes[0].model_settings["model-1-0"] = {2, 50};
       }},
      {"the port", [](AppConfig& c) { c.port = 9999; }},
      {"the policy", [](AppConfig& c) { c.policy.prefer_local = !c.policy.prefer_local; }},
      {"the gateway", [](AppConfig& c) { c.gateway.proxy_url = "http://proxy:3128"; }},
      {"an agent selection", [](AppConfig& c) { c.agent_selections["codex"] = "model/m"; }},
      {"an agent catalogue",
       [](AppConfig& c) {
         c.agent_catalogs["codex"] = {Entry{"model/m", "p/m", "M"}};
       }},
      {"auto connect", [](AppConfig& c) { c.agent_auto_connect["codex"] = true; }},
      {"a custom agent",
       [](AppConfig& c) {
         CustomAgent a;
         a.id = "a";
         a.name = "A";
         a.command = "a";
         c.custom_agents.push_back(a);
       }},
      {"performance settings", [](AppConfig& c) { c.performance_settings.interval_minutes = 5; }},
      {"the install id", [](AppConfig& c) { c.install_id = "other"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // A new writer and a new document for each case keep one change from building on another.
    AppConfigTextWriter writer;
    AppConfig c = busy_document();
    write_and_keep(writer, c);
    change(c);
    ASSERT_TRUE(writer.write(c).ok());
    EXPECT_EQ(writer.text(), full_text(c));
  }
}

// Random sequences of the changes telemetry and commands make, some versions
// written and not kept (a save that failed): every text is the whole
// serialiser's.
TEST(AppConfigTextWriter, RandomChangeSequencesWriteTheWholeSerialisersBytes) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes what mt19937 yields for a seed, so the seed and step in a failure message
    // are enough to replay it.
    std::mt19937 random(seed);
    // `n` must not be zero, since the remainder would be undefined. Containers that can run empty
    // are checked before the call; the models need no check because no step removes one.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    AppConfigTextWriter writer;
    AppConfig c = busy_document();
    // Starts above the fixture's numbers and only grows, so an event or sample added later never
    // repeats an earlier one.
    int next = 10000;
    for (int step = 0; step < 60; ++step) {
      const std::size_t changes = 1 + pick(4);
      for (std::size_t k = 0; k < changes; ++k) {
        switch (pick(9)) {
          case 0:
          case 1:
          case 2: {
            const std::size_t added = 1 + pick(3);
            for (std::size_t a = 0; a < added; ++a) c.events.insert(c.events.begin(), event(next++));
            if (c.events.size() > 250) c.events.resize(250);
            break;
          }
          case 3:
          case 4: {
            const Model& m = c.models[pick(c.models.size())];
            // If case 7 erased this model's list, operator[] starts a new one that holds just the
            // sample added below.
            std::vector<Sample>& list = c.performance_samples[m.id];
            list.push_back(sample(next++));
            if (list.size() > 30) list.erase(list.begin());
            break;
          }
          case 5:
            if (!c.events.empty()) c.events[pick(c.events.size())].estimated_savings = pick(2) ? -0.0 : 0.0;
            break;
          case 6:
            c.models[pick(c.models.size())].output_cost_per_million = pick(2) ? -0.0 : 0.0;
            break;
          case 7:
            if (!c.performance_samples.empty()) {
              auto it = c.performance_samples.begin();
              std::advance(it, static_cast<std::ptrdiff_t>(pick(c.performance_samples.size())));
              c.performance_samples.erase(it);
            }
            break;
          default:
            c.agent_selections["agent-" + std::to_string(pick(3))] = std::to_string(next++);
            break;
        }
      }
      ASSERT_TRUE(writer.write(c).ok());
      ASSERT_EQ(writer.text(), full_text(c)) << "step " << step;
      // About three versions in four are kept. After one that is not, the next write still has the
      // older base, so its differences cover several steps at once.
      if (pick(4) != 0) writer.keep(std::make_shared<const AppConfig>(c));
    }
  }
}

// Text that is not valid UTF-8 fails the write as it fails the whole
// serialiser, wherever it is; the failed write is never the next one's base.
TEST(AppConfigTextWriter, InvalidUtf8FailsTheWriteAndIsNeverKept) {
  // The bytes 0xff and 0xfe never occur in UTF-8, 0xc3 opens a sequence that the string ends
  // without finishing, and 0x80 is a continuation byte with nothing before it.
  const std::vector<std::pair<const char*, std::function<void(AppConfig&)>>> cases = {
      {"in a new event", [](AppConfig& c) { c.events.front().reason = "bad \xff byte"; }},
      {"in a sample's model id", [](AppConfig& c) { c.performance_samples["bad \xc3"] = {sample(1)}; }},
      {"in a sample", [](AppConfig& c) { c.performance_samples["model-0-1"].back().fingerprint = "\xfe"; }},
      {"in a provider", [](AppConfig& c) { c.providers[0].name = "\x80"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    AppConfigTextWriter writer;
    AppConfig c = busy_document();
    write_and_keep(writer, c);
    // The damage goes into a copy, so `c` still equals the kept version when it is written again
    // below.
    AppConfig bad = c;
    change(bad);
    Status written = writer.write(bad);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, app_config_to_json(bad).error().message);
    // Offers the failed version as a base. The next write, of the good document with one more
    // event, must still match the whole serialiser, so nothing of the failed one may show in it.
    writer.keep(std::make_shared<const AppConfig>(bad));
    c.events.insert(c.events.begin(), event(5000));
    ASSERT_TRUE(writer.write(c).ok());
    EXPECT_EQ(writer.text(), full_text(c));
  }
}

}  // namespace
}  // namespace velmora::config
