// Route editor rules: which strategy the editor shows, candidate settings and preferences.

import type { RouteRule, RoutingPolicy, Snapshot } from "./types";

export type EditorStrategy = "round_robin" | "zun";
export const PREFERENCES = ["balanced", "speed", "cost", "quality"] as const;

export const PRIORITY_MIN = 0;
export const PRIORITY_MAX = 1_000_000;
export const WEIGHT_MIN = 1;
export const WEIGHT_MAX = 10_000;

/** A fixed route is shown and edited as load balancing. */
export function editorStrategy(strategy: string): EditorStrategy {
  return strategy === "zun" ? "zun" : "round_robin";
}

export function decisionPreference(route: RouteRule, global: RoutingPolicy): string {
  return (
    (route.automatic_policy ? route.automatic_policy.decision_preference : global.decision_preference) || "balanced"
  );
}

export function clamp(value: number, min: number, max: number, fallback: number): number {
  if (!Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, Math.round(value)));
}

/** The route as the editor starts from it: strategy mapped, stale model ids dropped. */
export function routeForEditing(route: RouteRule, config: Pick<Snapshot, "models">): RouteRule {
  const ids = route.model_ids.filter((id) => config.models.some((m) => m.id === id));
  const settings: RouteRule["model_settings"] = {};
  for (const id of ids) if (route.model_settings[id]) settings[id] = { ...route.model_settings[id] };
  return { ...route, strategy: editorStrategy(route.strategy), model_ids: ids, model_settings: settings };
}

export function newRoute(): RouteRule {
  return {
    all_models: false,
    automatic_policy: null,
    model_settings: {},
    id: "",
    name: "",
    strategy: "round_robin",
    model_ids: [],
    enabled: true,
  };
}

/** What is saved: load balancing carries priority and weight per model; intelligent selection neither. */
export function routeToSave(
  draft: RouteRule,
  preference: string,
  global: RoutingPolicy,
  original: RouteRule | null,
): RouteRule {
  if (draft.strategy === "zun") {
    let policy = original?.automatic_policy ?? null;
    if (policy) policy = { ...policy, decision_preference: preference };
    else if (preference !== (global.decision_preference || "balanced"))
      policy = { ...global, decision_preference: preference };
    return {
      ...draft,
      id: draft.id.trim(),
      model_settings: {},
      automatic_policy: policy,
      model_ids: draft.all_models ? [] : draft.model_ids,
    };
  }
  const settings: RouteRule["model_settings"] = {};
  for (const id of draft.model_ids) {
    const s = draft.model_settings[id];
    settings[id] = {
      priority: clamp(s?.priority ?? 0, PRIORITY_MIN, PRIORITY_MAX, 0),
      weight: clamp(s?.weight ?? 1, WEIGHT_MIN, WEIGHT_MAX, 1),
    };
  }
  return { ...draft, id: draft.id.trim(), all_models: false, model_settings: settings };
}

export function routeModelName(routeId: string): string {
  return `velmora/${routeId}`;
}
