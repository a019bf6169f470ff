// What agents and the debug console can be pointed at, and the agents' stored selections.

import type { ArgsOf } from "./commands";
import type { AgentStatus, Model, Provider, RouteRule, Snapshot } from "./types";

export const SELECTIONS_KEY = "velmora.agent.selections.v1";

type Config = Pick<Snapshot, "providers" | "models" | "routes">;

export function isUsableModel(model: Model, providers: Provider[]): boolean {
  return model.enabled && providers.some((p) => p.id === model.provider_id && p.enabled);
}

export function usableModels(config: Config): Model[] {
  return config.models.filter((m) => isUsableModel(m, config.providers));
}

export function routeHasUsableModel(route: RouteRule, config: Config): boolean {
  const usable = usableModels(config);
  if (route.strategy === "zun" && route.all_models) return usable.length > 0;
  return route.model_ids.some((id) => usable.some((m) => m.id === id));
}

export function selectableRoutes(config: Config): RouteRule[] {
  return config.routes.filter((r) => r.enabled && routeHasUsableModel(r, config));
}

export interface Target {
  value: string;
  label: string;
  group: "Routes" | "Models";
}

const byLabel = (a: Target, b: Target) => a.label.localeCompare(b.label);

/** Routes first, then models; each group sorted by its label. */
export function buildTargets(config: Config): Target[] {
  const routes: Target[] = selectableRoutes(config).map((r) => ({
    value: `velmora/${r.id}`,
    label: r.name || r.id,
    group: "Routes",
  }));
  const models: Target[] = usableModels(config).map((m) => {
    const provider = config.providers.find((p) => p.id === m.provider_id);
    return {
      value: `velmora/model/${m.id}`,
      label: `${provider?.name ?? m.provider_id}/${m.model_id}`,
      group: "Models",
    };
  });
  return [...routes.sort(byLabel), ...models.sort(byLabel)];
}

/** Selection values an agent can be connected to: route ids and "model/" + model id. */
export function selectableValues(config: Config): string[] {
  return [...selectableRoutes(config).map((r) => r.id), ...usableModels(config).map((m) => `model/${m.id}`)];
}

export type Selections = Record<string, string[]>;

/** Keeps members whose value is a list of non-empty texts, without duplicates. */
export function parseSelections(text: string | null | undefined): Selections {
  if (text == null) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return {};
  const out: Selections = {};
  for (const [id, list] of Object.entries(value as Record<string, unknown>)) {
    if (!Array.isArray(list) || !list.every((s) => typeof s === "string" && s !== "")) continue;
    out[id] = [...new Set(list as string[])];
  }
  return out;
}

/** Stored selections, else the catalogue's bindings, else the current route; minus unselectable values. */
export function resolveSelections(
  agent: Pick<AgentStatus, "id" | "route_id">,
  stored: Selections,
  snapshot: Config & Pick<Snapshot, "agent_catalogs">,
): string[] {
  let list: string[];
  if (stored[agent.id]?.length) list = stored[agent.id];
  else if (snapshot.agent_catalogs[agent.id]?.length) list = snapshot.agent_catalogs[agent.id].map((e) => e.binding);
  else list = agent.route_id ? [agent.route_id] : [];
  const allowed = new Set(selectableValues(snapshot));
  return [...new Set(list)].filter((v) => allowed.has(v));
}

/** Listed agents: custom ones, and installed built-ins that can connect. */
export function listedAgents(agents: AgentStatus[]): AgentStatus[] {
  return agents.filter((a) => a.custom || (a.installed && a.can_connect));
}

/** Agents that "update all" reconnects, with the selection each one gets. */
export function updateAllPlan(
  agents: AgentStatus[],
  selectionsOf: (agent: AgentStatus) => string[],
): { agent: AgentStatus; selection: string[] }[] {
  return agents
    .filter((a) => a.connected && a.installed && a.can_connect)
    .map((agent) => ({ agent, selection: selectionsOf(agent) }))
    .filter((p) => p.selection.length > 0);
}

export function connectArgs(id: string, selection: string[], onlyConnected?: boolean): ArgsOf<"connect_agent"> {
  const args: ArgsOf<"connect_agent"> = { id, routeId: selection[0], routeIds: selection };
  if (onlyConnected) args.onlyConnected = true;
  return args;
}
