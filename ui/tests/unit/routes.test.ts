import { describe, expect, test } from "vitest";
import { decisionPreference, routeForEditing, routeToSave } from "../../src/lib/routes";
import { DEFAULT_ZUN_MODEL, ZUN_ENDPOINT, policyForEditing } from "../../src/lib/policy";
import type { RouteRule, RoutingPolicy } from "../../src/lib/types";

const policy = (patch: Partial<RoutingPolicy> = {}): RoutingPolicy => ({
  mode: "auto",
  prefer_local: false,
  use_zun_when_ambiguous: false,
  zun_endpoint: "",
  zun_model: "",
  decision_preference: "",
  has_velmora_key: false,
  ...patch,
});
const route = (patch: Partial<RouteRule>): RouteRule => ({
  all_models: false,
  automatic_policy: null,
  model_settings: {},
  id: "r",
  name: "R",
  strategy: "round_robin",
  model_ids: [],
  enabled: true,
  ...patch,
});
const config = { models: [{ id: "a" }, { id: "b" }] as never[] };

describe("route editor", () => {
  test("a fixed route is edited as load balancing, and ids of removed models are dropped", () => {
    const edited = routeForEditing(
      route({
        strategy: "fixed",
        model_ids: ["gone", "a"],
        model_settings: { gone: { priority: 1, weight: 1 }, a: { priority: 2, weight: 3 } },
      }),
      config,
    );
    expect(edited).toMatchObject({
      strategy: "round_robin",
      model_ids: ["a"],
      model_settings: { a: { priority: 2, weight: 3 } },
    });
    expect(routeForEditing(route({ strategy: "zun" }), config).strategy).toBe("zun");
  });

  test.each([
    [
      "the route's own policy",
      route({ strategy: "zun", automatic_policy: policy({ decision_preference: "cost" }) }),
      policy({ decision_preference: "speed" }),
      "cost",
    ],
    ["else the global policy", route({ strategy: "zun" }), policy({ decision_preference: "speed" }), "speed"],
    [
      "balanced when empty",
      route({ strategy: "zun", automatic_policy: policy() }),
      policy({ decision_preference: "quality" }),
      "balanced",
    ],
    ["balanced when both are empty", route({ strategy: "zun" }), policy(), "balanced"],
  ])("decision preference: %s", (_l, r, global, expected) => {
    expect(decisionPreference(r, global)).toBe(expected);
  });

  test("load balancing saves priority 0-1,000,000 (default 0) and weight 1-10,000 (default 1) for each model", () => {
    const saved = routeToSave(
      route({
        model_ids: ["a", "b", "c"],
        model_settings: { a: { priority: 2_000_000, weight: 0 }, b: { priority: -3, weight: 20_000 } },
      }),
      "balanced",
      policy(),
      null,
    );
    expect(saved.model_settings).toEqual({
      a: { priority: 1_000_000, weight: 1 },
      b: { priority: 0, weight: 10_000 },
      c: { priority: 0, weight: 1 },
    });
    expect(saved.all_models).toBe(false);
  });

  test("intelligent selection saves neither priorities nor weights, and a preference only where it differs", () => {
    const global = policy({ decision_preference: "balanced", zun_endpoint: ZUN_ENDPOINT });
    const same = routeToSave(
      route({ strategy: "zun", model_ids: ["a"], model_settings: { a: { priority: 1, weight: 2 } } }),
      "balanced",
      global,
      null,
    );
    expect(same).toMatchObject({ model_settings: {}, automatic_policy: null, model_ids: ["a"] });
    const own = routeToSave(route({ strategy: "zun", all_models: true, model_ids: ["a"] }), "cost", global, null);
    expect(own).toMatchObject({
      model_ids: [],
      automatic_policy: { decision_preference: "cost", zun_endpoint: ZUN_ENDPOINT },
    });
    const original = route({
      strategy: "zun",
      automatic_policy: policy({ decision_preference: "speed", zun_model: "x" }),
    });
    expect(routeToSave(original, "balanced", global, original).automatic_policy).toMatchObject({
      decision_preference: "balanced",
      zun_model: "x",
    });
  });
});

describe("decision model form", () => {
  test.each([
    [
      "the stored model stays with the public endpoint",
      policy({ zun_endpoint: ZUN_ENDPOINT, zun_model: "mine" }),
      "mine",
    ],
    [
      "another endpoint proposes the default model",
      policy({ zun_endpoint: "https://other.example/v1", zun_model: "mine" }),
      DEFAULT_ZUN_MODEL,
    ],
    ["an empty stored model proposes the default", policy({ zun_endpoint: ZUN_ENDPOINT }), DEFAULT_ZUN_MODEL],
  ])("%s", (_l, stored, model) => {
    expect(policyForEditing(stored)).toMatchObject({ zun_endpoint: ZUN_ENDPOINT, zun_model: model });
  });
});
