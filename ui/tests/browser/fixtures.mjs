// A small backend state for tests that run the page against a fake bridge.
export function snapshot(patch = {}) {
  return {
    recovery_notice: null,
    gateway: {
      connect_timeout_seconds: 10,
      response_timeout_seconds: 60,
      stream_idle_seconds: 120,
      max_attempts: 4,
      failure_threshold: 3,
      cooldown_seconds: 30,
      proxy_mode: "system",
      proxy_url: "",
    },
    health: [],
    agent_catalogs: {},
    providers: [
      {
        preset: "",
        api_type: "",
        test_model: "m",
        id: "mock",
        name: "Mock",
        kind: "openai_compatible",
        base_url: "http://127.0.0.1:1/v1",
        enabled: true,
        has_api_key: true,
      },
    ],
    models: [
      {
        api_type: "",
        cache_cost_per_million: 0,
        id: "m1",
        provider_id: "mock",
        model_id: "mock-1",
        name: "Mock One",
        tier: "balanced",
        enabled: true,
        supports_tools: true,
        supports_vision: false,
        supports_reasoning: false,
        context_window: 1000,
        input_cost_per_million: 1,
        output_cost_per_million: 2,
      },
    ],
    routes: [],
    policy: {
      mode: "auto",
      prefer_local: false,
      use_zun_when_ambiguous: false,
      zun_endpoint: "",
      zun_model: "",
      decision_preference: "",
      has_velmora_key: false,
    },
    proxy: { running: true, paused: false, port: 9527, base_url: "http://127.0.0.1:9527" },
    agents: [],
    events: [],
    install_id: "test",
    ...patch,
  };
}

export function logs(count, now = Date.now()) {
  return Array.from({ length: count }, (_, i) => ({
    attempts: [{ provider: "Mock", model: "mock-1", status: i % 5 === 0 ? 502 : 200, duration_ms: 100 }],
    id: `log-${String(i).padStart(3, "0")}`,
    created_at: new Date(now - i * 60_000).toISOString(),
    agent: i % 2 ? "Codex" : "Claude Code",
    endpoint: "chat/completions",
    requested_model: "velmora/model/m1",
    route_id: "",
    route_strategy: "",
    route_preference: "",
    provider_name: "Mock",
    model_name: "Mock One",
    model_id: "mock-1",
    source: "",
    reason: "",
    streaming: false,
    status: i % 5 === 0 ? "error" : "success",
    status_code: i % 5 === 0 ? 502 : 200,
    duration_ms: 200,
    input_tokens: 10,
    output_tokens: 5,
    cache_read_tokens: 1,
    cache_write_tokens: 0,
    estimated_cost: i % 5 === 0 ? null : 0.001,
    error: i % 5 === 0 ? '<img src=x onerror="window.__pwned=1">Request failed (HTTP 502)' : "",
  }));
}

// A state that crowds every table and list: long names and ids without a place to break, a model
// cooling down, routing events with long reasons, a connected agent with a long path.
const LONG = "vendor_averyverylongupstreammodelidentifier_withoutbreaks_2025.preview";
export function crowded() {
  const base = snapshot();
  const models = [0, 1, 2].map((i) => ({
    ...base.models[0],
    id: `m${i + 1}`,
    model_id: `${LONG}-${i}`,
    name: `Model with a rather long display name number ${i + 1}`,
    supports_vision: true,
    supports_reasoning: true,
    context_window: 1_000_000,
  }));
  return snapshot({
    providers: [
      { ...base.providers[0], name: "Mock provider with a long name", base_url: `http://127.0.0.1:1/${LONG}/v1` },
      {
        ...base.providers[0],
        id: "second",
        name: "Second",
        api_type: "completions",
        enabled: false,
        has_api_key: false,
      },
    ],
    models,
    health: [{ model_id: "m1", failures: 3, state: "cooldown", retry_after_seconds: 20, last_status: 502 }],
    routes: [
      {
        all_models: false,
        automatic_policy: null,
        model_settings: {},
        id: `route-${LONG}`,
        name: `Route ${LONG}`,
        strategy: "round_robin",
        model_ids: ["m1", "m2"],
        enabled: true,
      },
    ],
    agents: [
      {
        args: [],
        injection: null,
        icon: null,
        id: "codex",
        name: "Codex",
        installed: true,
        connected: true,
        config_path: `/home/someone/${LONG}/${LONG}/.codex/config.toml`,
        detail: "",
        route_id: null,
        command: "codex",
        executable_path: `/usr/local/${LONG}/bin/codex`,
        custom: false,
        can_connect: true,
        connection_note: null,
      },
    ],
    events: [0, 1].map((i) => ({
      id: `e${i}`,
      created_at: new Date().toISOString(),
      endpoint: "chat/completions",
      provider_name: "Mock provider with a long name",
      model_name: `${LONG}-${i}`,
      reason: `Used the model directly selected for this agent ${LONG}.`,
      source: "direct",
      estimated_input_tokens: 12,
      estimated_cost: 0.0012,
      estimated_savings: 0,
      success: i === 0,
    })),
  });
}

// What a new user's gateway holds after a day: three providers, models with their real
// upstream ids, a route, a model cooling down, speed figures and ~50 logged requests.
const REAL_MODELS = [
  {
    id: "openrouter-qwen-qwen3-coder-480b-a35b-instruct",
    provider_id: "openrouter",
    model_id: "qwen/qwen3-coder-480b-a35b-instruct",
    name: "Qwen3 Coder 480B A35B Instruct",
    tier: "strong",
    context_window: 262_144,
    input_cost_per_million: 0.22,
    output_cost_per_million: 0.95,
  },
  {
    id: "deepseek-deepseek-reasoner",
    provider_id: "deepseek",
    model_id: "deepseek-reasoner",
    name: "DeepSeek Reasoner",
    tier: "balanced",
    context_window: 128_000,
    input_cost_per_million: 0.56,
    output_cost_per_million: 1.68,
  },
  {
    id: "ollama-qwen2-5-coder-32b-instruct-q4-k-m",
    provider_id: "ollama",
    model_id: "qwen2.5-coder:32b-instruct-q4_K_M",
    name: "Qwen2.5 Coder 32B Instruct",
    tier: "fast",
    context_window: 32_768,
    input_cost_per_million: 0,
    output_cost_per_million: 0,
  },
];

export function realistic() {
  const base = snapshot();
  const provider = (id, name, kind, base_url, patch = {}) => ({
    ...base.providers[0],
    id,
    name,
    kind,
    base_url,
    test_model: "",
    preset: id,
    ...patch,
  });
  return snapshot({
    providers: [
      provider("openrouter", "OpenRouter", "openrouter", "https://openrouter.ai/api"),
      provider("deepseek", "DeepSeek", "openai_compatible", "https://api.deepseek.com"),
      provider("ollama", "Ollama", "ollama", "http://127.0.0.1:11434", { has_api_key: false }),
    ],
    models: REAL_MODELS.map((m) => ({
      ...base.models[0],
      ...m,
      supports_vision: m.provider_id === "openrouter",
      supports_reasoning: m.provider_id === "deepseek",
      input_price_known: true,
      output_price_known: true,
    })),
    health: [
      {
        model_id: REAL_MODELS[1].id,
        failures: 3,
        state: "cooldown",
        retry_after_seconds: 27,
        last_status: 429,
      },
    ],
    routes: [
      {
        all_models: false,
        automatic_policy: null,
        model_settings: {},
        id: "coding",
        name: "Coding",
        strategy: "round_robin",
        model_ids: REAL_MODELS.map((m) => m.id),
        enabled: true,
      },
    ],
    agents: [
      ["codex", "Codex", true, "/home/someone/.codex/config.toml"],
      ["claude-code", "Claude Code", false, "/home/someone/.claude/settings.json"],
    ].map(([id, name, connected, config_path]) => ({
      args: [],
      injection: null,
      icon: null,
      id,
      name,
      installed: true,
      connected,
      config_path,
      detail: "",
      route_id: connected ? "coding" : null,
      command: id === "codex" ? "codex" : "claude",
      executable_path: `/usr/local/bin/${id === "codex" ? "codex" : "claude"}`,
      custom: false,
      can_connect: true,
      connection_note: null,
    })),
    events: REAL_MODELS.map((m, i) => ({
      id: `e${i}`,
      created_at: new Date().toISOString(),
      endpoint: ["chat/completions", "messages", "responses"][i],
      provider_name:
        m.provider_id === "openrouter" ? "OpenRouter" : m.provider_id === "deepseek" ? "DeepSeek" : "Ollama",
      model_name: m.model_id,
      reason: "Used the model directly selected for this agent.",
      source: "direct",
      estimated_input_tokens: 48_213,
      estimated_cost: 0.0123,
      estimated_savings: 0,
      success: i !== 1,
    })),
  });
}

// A speed-test job that is not running.
export const idleJob = {
  running: false,
  completed: 0,
  completed_models: 0,
  total_models: 0,
  total: 0,
  current_models: [],
  error: null,
};

export function realisticPerformance() {
  const stats = (first_content_ms, tokens_per_second) => ({
    first_content_ms,
    duration_ms: first_content_ms * 4,
    tokens_per_second,
    success_rate: 1,
    samples: 6,
    last_test_at: null,
    stale: false,
  });
  return {
    settings: { version: 1, enabled: true, interval_minutes: 30 },
    models: {
      [REAL_MODELS[0].id]: stats(1_284, 118.3),
      [REAL_MODELS[1].id]: stats(2_915, 45.1),
      [REAL_MODELS[2].id]: stats(412, 38.7),
    },
    job: idleJob,
  };
}

export function realisticLogs(count = 50, now = Date.now()) {
  const providerNames = { openrouter: "OpenRouter", deepseek: "DeepSeek", ollama: "Ollama" };
  const endpoints = ["chat/completions", "messages", "responses"];
  return logs(count, now).map((l, i) => {
    const m = REAL_MODELS[i % 3];
    const failed = l.status === "error";
    return {
      ...l,
      agent: ["Claude Code", "Codex", "custom-aider"][i % 3],
      endpoint: endpoints[i % 3],
      requested_model: i % 2 ? "velmora/coding" : `velmora/model/${m.id}`,
      route_id: i % 2 ? "coding" : "",
      route_strategy: i % 2 ? "round_robin" : "",
      provider_name: providerNames[m.provider_id],
      model_name: m.model_id,
      model_id: m.id,
      attempts: [
        { provider: providerNames[m.provider_id], model: m.model_id, status: failed ? 429 : 200, duration_ms: 14_250 },
      ],
      status_code: failed ? 429 : 200,
      duration_ms: 14_250 + i * 311,
      input_tokens: 48_213 + i * 97,
      output_tokens: 2_048 + i * 13,
      cache_read_tokens: 31_744,
      estimated_cost: failed ? null : 0.012_34 + i / 10_000,
      error: failed ? "Upstream rate limit (HTTP 429)" : "",
    };
  });
}
