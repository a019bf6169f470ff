// The browser preview: an in-memory demo state that answers the commands the page uses,
// with the backend's id rules, and refuses whatever needs the desktop app.

import { modelRuleError, providerRuleError, trimWhiteSpace } from "./providers";
import type { AgentStatus, CustomAgent, Model, Provider, RouteRule, Snapshot } from "./types";
import { DEFAULT_GATEWAY } from "./types";

export const PREVIEW_MESSAGES = {
  testProvider: "Open the desktop app to test provider connections.",
  importProviders: "Open the desktop app to import local providers.",
  testZun: "Open the desktop app to test Zun.",
  speedTests: "Speed tests are available in the desktop app.",
  testAgent: "Testing agents requires the desktop app",
  launchAgent: "Launching agents requires the desktop app",
  openConfig: "Opening configuration files requires the desktop app",
  realRequests: "Real requests require the desktop app",
  agentDisconnected: "Agent disconnected; configuration update skipped.",
} as const;

function builtInAgent(id: string, name: string, configPath: string, detail: string, command: string): AgentStatus {
  return {
    args: [],
    injection: null,
    icon: null,
    id,
    name,
    installed: true,
    connected: false,
    config_path: configPath,
    detail,
    route_id: null,
    command,
    executable_path: `/usr/local/bin/${command}`,
    custom: false,
    can_connect: true,
    connection_note: null,
  };
}

export function demoSnapshot(now: Date = new Date()): Snapshot {
  const minutesAgo = (m: number) => new Date(now.getTime() - m * 60_000).toISOString();
  const model = (m: Partial<Model> & Pick<Model, "id" | "provider_id" | "model_id" | "name">): Model => ({
    input_price_known: true,
    output_price_known: true,
    cache_price_known: false,
    api_type: "",
    cache_cost_per_million: 0,
    tier: "balanced",
    enabled: true,
    supports_tools: true,
    supports_vision: false,
    supports_reasoning: false,
    context_window: 128_000,
    input_cost_per_million: 0,
    output_cost_per_million: 0,
    ...m,
  });
  return {
    recovery_notice: null,
    gateway: { ...DEFAULT_GATEWAY },
    health: [],
    agent_catalogs: {},
    providers: [
      {
        preset: "openrouter",
        api_type: "chat_completions",
        test_model: "openai/gpt-4o-mini",
        id: "openrouter",
        name: "OpenRouter",
        kind: "openrouter",
        base_url: "https://openrouter.ai/api",
        enabled: true,
        has_api_key: true,
      },
      {
        preset: "ollama",
        api_type: "chat_completions",
        test_model: "qwen2.5-coder:7b",
        id: "ollama",
        name: "Ollama",
        kind: "ollama",
        base_url: "http://127.0.0.1:11434",
        enabled: true,
        has_api_key: true,
      },
    ],
    models: [
      model({
        id: "openrouter-gpt-4o-mini",
        provider_id: "openrouter",
        model_id: "openai/gpt-4o-mini",
        name: "GPT-4o mini",
        tier: "fast",
        supports_vision: true,
        input_cost_per_million: 0.15,
        output_cost_per_million: 0.6,
      }),
      model({
        id: "ollama-qwen-coder",
        provider_id: "ollama",
        model_id: "qwen2.5-coder:7b",
        name: "Qwen2.5 Coder 7B",
        context_window: 32_768,
        input_price_known: true,
        output_price_known: true,
      }),
    ],
    routes: [],
    policy: {
      mode: "auto",
      prefer_local: false,
      use_zun_when_ambiguous: false,
      zun_endpoint: "https://openrouter.ai/api/alpha/decisions",
      zun_model: "~marlowen/zun-latest",
      decision_preference: "balanced",
      has_velmora_key: false,
      savings_baseline_model_id: null,
    },
    proxy: { running: true, paused: false, port: 9526, base_url: "http://127.0.0.1:9526" },
    agents: [
      builtInAgent("codex", "Codex", "~/.codex/config.toml", "OpenAI Responses", "codex"),
      builtInAgent("claude", "Claude Code", "~/.claude/settings.json", "Anthropic Messages", "claude"),
    ],
    events: [
      {
        id: "00000000-0000-4000-8000-000000000002",
        created_at: minutesAgo(3),
        endpoint: "chat/completions",
        provider_name: "Ollama",
        model_name: "Qwen2.5 Coder 7B",
        reason: "Local model preferred for a short prompt",
        source: "local",
        estimated_input_tokens: 820,
        estimated_cost: 0,
        estimated_savings: 0.0004,
        success: true,
      },
      {
        id: "00000000-0000-4000-8000-000000000001",
        created_at: minutesAgo(12),
        endpoint: "responses",
        provider_name: "OpenRouter",
        model_name: "GPT-4o mini",
        reason: "Fastest measured model",
        source: "speed",
        estimated_input_tokens: 2400,
        estimated_cost: 0.0006,
        estimated_savings: 0,
        success: true,
      },
    ],
    install_id: "preview",
  };
}

type Args = Record<string, unknown>;

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export class PreviewBackend {
  state: Snapshot;

  constructor(state: Snapshot = demoSnapshot()) {
    this.state = state;
  }

  private snap(): Snapshot {
    return clone(this.state);
  }

  async invoke(cmd: string, args: Args = {}): Promise<unknown> {
    const s = this.state;
    switch (cmd) {
      case "get_snapshot":
        return this.snap();
      case "save_provider":
        this.saveProvider(args);
        return this.snap();
      case "delete_provider": {
        const id = String(args.id);
        s.providers = s.providers.filter((p) => p.id !== id);
        s.models = s.models.filter((m) => m.provider_id !== id);
        return this.snap();
      }
      case "save_model":
        this.saveModel(args.model as Model);
        return this.snap();
      case "delete_model": {
        const id = String(args.id);
        s.models = s.models.filter((m) => m.id !== id);
        for (const r of s.routes) {
          r.model_ids = r.model_ids.filter((m) => m !== id);
          delete r.model_settings[id];
        }
        return this.snap();
      }
      case "save_policy":
        s.policy = {
          ...(args.policy as Snapshot["policy"]),
          has_velmora_key: s.policy.has_velmora_key || !!args.velmoraKey,
        };
        return this.snap();
      case "save_route":
        this.saveRoute(args);
        return this.snap();
      case "delete_route":
        s.routes = s.routes.filter((r) => r.id !== args.id);
        return this.snap();
      case "start_proxy":
        s.proxy = { ...s.proxy, running: true, paused: false };
        return this.snap();
      case "stop_proxy":
        s.proxy = { ...s.proxy, running: false, paused: false };
        for (const a of s.agents) a.connected = false;
        return this.snap();
      case "pause_proxy":
        if (!s.proxy.running) throw new Error("Start the local proxy before pausing");
        s.proxy = { ...s.proxy, paused: true };
        return this.snap();
      case "detect_agents":
        return clone(s.agents);
      case "connect_agent":
        return this.connectAgent(args);
      case "restore_agent": {
        const agent = s.agents.find((a) => a.id === args.id);
        if (!agent || !agent.connected) throw new Error("This agent is not connected to this gateway instance");
        agent.connected = false;
        return this.snap();
      }
      case "save_custom_agent":
        this.saveCustomAgent(args.agent as CustomAgent);
        return this.snap();
      case "save_gateway_settings":
        s.gateway = clone(args.gateway as Snapshot["gateway"]);
        return this.snap();
      case "reset_gateway_health":
        s.health = args.modelId == null ? [] : s.health.filter((h) => h.model_id !== args.modelId);
        return this.snap();
      case "get_gateway_health":
        return clone(s.health);
      case "get_request_logs":
        return [];
      case "get_model_performance":
        return {
          settings: { version: 1, enabled: true, interval_minutes: 30 },
          models: {},
          job: {
            running: false,
            completed: 0,
            completed_models: 0,
            total_models: 0,
            total: 0,
            current_models: [],
            error: null,
          },
        };
      case "test_provider":
      case "test_provider_draft":
        throw new Error(PREVIEW_MESSAGES.testProvider);
      case "import_providers":
        throw new Error(PREVIEW_MESSAGES.importProviders);
      case "test_zun_settings":
        throw new Error(PREVIEW_MESSAGES.testZun);
      case "start_model_speed_tests":
      case "cancel_model_speed_tests":
      case "save_performance_settings":
        throw new Error(PREVIEW_MESSAGES.speedTests);
      case "test_custom_agent":
        throw new Error(PREVIEW_MESSAGES.testAgent);
      case "launch_agent":
        throw new Error(PREVIEW_MESSAGES.launchAgent);
      case "open_agent_config":
        throw new Error(PREVIEW_MESSAGES.openConfig);
      case "debug_request":
      case "debug_curl":
      case "cancel_debug_curl":
        throw new Error(PREVIEW_MESSAGES.realRequests);
      default:
        throw new Error(`Unknown command: ${cmd}`);
    }
  }

  private saveProvider(args: Args) {
    const s = this.state;
    const provider = clone(args.provider as Provider);
    provider.id = trimWhiteSpace(provider.id);
    const refused = providerRuleError(provider);
    if (refused) throw new Error(refused);
    const originalId = typeof args.originalId === "string" ? args.originalId : null;
    const creating = args.creating === true;
    let index: number;
    if (originalId === null) {
      index = s.providers.findIndex((p) => p.id === provider.id);
      if (creating && index >= 0) throw new Error("Provider ID already exists");
    } else {
      index = s.providers.findIndex((p) => p.id === originalId);
      if (index < 0) throw new Error("Provider no longer exists");
      if ((creating || provider.id !== originalId) && s.providers.some((p) => p.id === provider.id))
        throw new Error("Provider ID already exists");
    }
    const oldId = originalId ?? provider.id;
    for (const m of s.models) if (m.provider_id === oldId) m.provider_id = provider.id;
    if (typeof args.apiKey === "string" && args.apiKey.trim()) provider.has_api_key = true;
    if (provider.kind === "ollama") provider.has_api_key = true;
    if (index >= 0 && !(originalId === null && creating)) s.providers[index] = provider;
    else s.providers.push(provider);
    const test = trimWhiteSpace(provider.test_model);
    if (
      args.addTestModel === true &&
      test &&
      !s.models.some((m) => m.provider_id === provider.id && m.model_id === test)
    ) {
      s.models.push({
        id: crypto.randomUUID(),
        provider_id: provider.id,
        model_id: test,
        name: test,
        api_type: provider.api_type,
        tier: "balanced",
        enabled: true,
        supports_tools: true,
        supports_vision: false,
        supports_reasoning: false,
        context_window: 1_000_000,
        input_cost_per_million: 0,
        output_cost_per_million: 0,
        cache_cost_per_million: 0,
        input_price_known: false,
        output_price_known: false,
        cache_price_known: false,
      });
    }
  }

  private saveModel(input: Model) {
    const s = this.state;
    const model = clone(input);
    model.model_id = trimWhiteSpace(model.model_id);
    const refused = modelRuleError(model, s);
    if (refused) throw new Error(refused);
    const index = s.models.findIndex((m) => m.id === model.id);
    if (index >= 0) s.models[index] = model;
    else s.models.push(model);
  }

  private saveRoute(args: Args) {
    const s = this.state;
    const route = clone(args.route as RouteRule);
    route.id = route.id.trim();
    route.model_ids = route.model_ids.filter((id) => s.models.some((m) => m.id === id));
    for (const key of Object.keys(route.model_settings))
      if (!route.model_ids.includes(key)) delete route.model_settings[key];
    if (!/^[a-z0-9_-]{1,64}$/.test(route.id))
      throw new Error("Use lowercase letters, numbers, hyphens or underscores for the route ID");
    if (!["fixed", "round_robin", "zun"].includes(route.strategy)) throw new Error("Unknown routing strategy");
    if (
      (route.strategy === "fixed" && route.model_ids.length !== 1) ||
      (route.strategy !== "fixed" && !(route.strategy === "zun" && route.all_models) && route.model_ids.length === 0)
    )
      throw new Error("Select one model for a fixed route, or multiple candidates for other strategies");
    if (route.strategy !== "zun")
      for (const ms of Object.values(route.model_settings))
        if (ms.weight < 1 || ms.weight > 10000 || ms.priority > 1_000_000)
          throw new Error("Weight must be between 1 and 10000; priority between 0 and 1000000");
    const originalId = typeof args.originalId === "string" ? args.originalId : null;
    const creating = args.creating === true;
    let index: number;
    if (originalId === null) {
      index = s.routes.findIndex((r) => r.id === route.id);
      if (creating && index >= 0) throw new Error("Route ID already exists");
    } else {
      index = s.routes.findIndex((r) => r.id === originalId);
      if (index < 0) throw new Error("Route no longer exists");
      if ((creating || route.id !== originalId) && s.routes.some((r) => r.id === route.id))
        throw new Error("Route ID already exists");
    }
    if (index >= 0 && !(originalId === null && creating)) s.routes[index] = route;
    else s.routes.push(route);
  }

  private connectAgent(args: Args) {
    const s = this.state;
    const agent = s.agents.find((a) => a.id === args.id);
    if (!agent) throw new Error("Agent not found");
    const list = Array.isArray(args.routeIds) ? (args.routeIds as string[]) : [String(args.routeId)];
    if (list.length === 0 || !list.includes(String(args.routeId))) throw new Error("Default model must be selected");
    if (args.onlyConnected === true && !agent.connected) throw new Error(PREVIEW_MESSAGES.agentDisconnected);
    agent.connected = true;
    agent.route_id = String(args.routeId);
    s.agent_catalogs[agent.id] = list.map((binding) => {
      if (binding.startsWith("model/")) {
        const m = s.models.find((x) => x.id === binding.slice(6));
        return { binding, id: m ? `${m.provider_id}/${m.model_id}` : binding, name: m?.name ?? binding };
      }
      const r = s.routes.find((x) => x.id === binding);
      return { binding, id: `velmora/${binding}`, name: r?.name ?? binding };
    });
    if (args.onlyConnected !== true) s.proxy = { ...s.proxy, running: true };
    return this.snap();
  }

  private saveCustomAgent(agent: CustomAgent) {
    const s = this.state;
    const record: AgentStatus = {
      args: agent.args ?? [],
      injection: agent.injection ?? null,
      icon: agent.icon ?? null,
      id: agent.id,
      name: agent.name.trim(),
      installed: false,
      connected: false,
      config_path: agent.injection?.path ?? agent.config_path ?? "",
      detail: agent.injection?.api === "messages" ? "Anthropic Messages" : "OpenAI Chat Completions",
      route_id: null,
      command: agent.command.trim(),
      executable_path: null,
      custom: true,
      can_connect: !!agent.injection,
      connection_note: null,
    };
    s.agents = [...s.agents.filter((a) => !(a.custom && a.id === agent.id)), record];
  }
}
