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
