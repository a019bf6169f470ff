import { describe, expect, test } from "vitest";
import { buildTargets, parseSelections, resolveSelections, updateAllPlan } from "../../src/lib/targets";
import type { AgentStatus, Model, Provider, RouteRule, Snapshot } from "../../src/lib/types";

const provider = (id: string, name: string, enabled = true) => ({ id, name, enabled }) as Provider;
const model = (id: string, provider_id: string, model_id: string, enabled = true) =>
  ({ id, provider_id, model_id, enabled, name: id }) as Model;
const route = (id: string, name: string, model_ids: string[], extra: Partial<RouteRule> = {}) =>
  ({
    id,
    name,
    model_ids,
    enabled: true,
    strategy: "round_robin",
    all_models: false,
    model_settings: {},
    ...extra,
  }) as RouteRule;

const config = {
  providers: [provider("zeta", "Zeta"), provider("alpha", "Alpha"), provider("off", "Off", false)],
  models: [
    model("m1", "zeta", "z-model"),
    model("m2", "alpha", "b-model"),
    model("m3", "alpha", "a-model", false),
    model("m4", "off", "o-model"),
  ],
  routes: [
    route("work", "Work", ["m1"]),
    route("cheap", "Cheap", ["m3", "m4"]),
    route("all", "All models", [], { strategy: "zun", all_models: true }),
    route("disabled", "Disabled", ["m1"], { enabled: false }),
  ],
  agent_catalogs: {} as Snapshot["agent_catalogs"],
};

describe("targets", () => {
  test("usable routes then usable models, each sorted by label", () => {
    expect(buildTargets(config).map((t) => [t.group, t.value, t.label])).toEqual([
      ["Routes", "velmora/all", "All models"],
      ["Routes", "velmora/work", "Work"],
      ["Models", "velmora/model/m2", "Alpha/b-model"],
      ["Models", "velmora/model/m1", "Zeta/z-model"],
    ]);
  });

  test("a zun route over all models needs some usable model", () => {
    const none = { ...config, models: [model("m3", "alpha", "a", false)] };
    expect(buildTargets(none)).toEqual([]);
  });
});

describe("stored selections", () => {
  test.each([
    [
      "keeps lists of texts without duplicates",
      '{"codex":["work","model/m1","work"]}',
      { codex: ["work", "model/m1"] },
    ],
    ["drops lists with empty or non-text members", '{"a":["x",""],"b":["x",1],"c":"x","d":["y"]}', { d: ["y"] }],
    ["an empty list is a list of non-empty texts", '{"a":[]}', { a: [] }],
    ["an array", '["x"]', {}],
    ["unreadable JSON", "{", {}],
    ["nothing stored", null, {}],
  ])("%s", (_l, text, expected) => {
    expect(parseSelections(text)).toEqual(expected);
  });
});

describe("an agent's selections", () => {
  const agent = { id: "codex", route_id: "work" } as AgentStatus;
  test.each([
    ["stored ones first", { codex: ["model/m2", "work"] }, {}, ["model/m2", "work"]],
    [
      "then the catalogue's bindings",
      {},
      { codex: [{ binding: "model/m1", id: "zeta/z-model", name: "m1" }] },
      ["model/m1"],
    ],
    ["then the current route", {}, {}, ["work"]],
    ["a stored route that was disabled since is dropped", { codex: ["disabled", "model/m1"] }, {}, ["model/m1"]],
    ["a model of a disabled provider is dropped", { codex: ["model/m4"] }, {}, []],
    ["a route without usable models is dropped", { codex: ["cheap", "all"] }, {}, ["all"]],
  ])("%s", (_l, stored, catalogs, expected) => {
    expect(resolveSelections(agent, stored, { ...config, agent_catalogs: catalogs })).toEqual(expected);
  });

  test("update all: connected, installed, connectable agents with a selection, in list order", () => {
    const a = (id: string, extra: Partial<AgentStatus>) =>
      ({ id, connected: true, installed: true, can_connect: true, ...extra }) as AgentStatus;
    const agents = [
      a("one", {}),
      a("two", { connected: false }),
      a("three", { installed: false }),
      a("four", { can_connect: false }),
      a("five", {}),
      a("six", {}),
    ];
    const plan = updateAllPlan(agents, (x) => (x.id === "six" ? [] : [`sel-${x.id}`]));
    expect(plan.map((p) => [p.agent.id, p.selection])).toEqual([
      ["one", ["sel-one"]],
      ["five", ["sel-five"]],
    ]);
  });
});
