// JSON forms of the records the backend sends and receives (snake_case, as stored).

export type ProviderKind = "openrouter" | "ollama" | "openai_compatible";
export type ModelTier = "fast" | "balanced" | "strong";

export interface Provider {
  preset: string;
  api_type: string;
  test_model: string;
  id: string;
  name: string;
  kind: ProviderKind;
  base_url: string;
  enabled: boolean;
  has_api_key: boolean;
}

export interface Model {
  input_price_known?: boolean | null;
  output_price_known?: boolean | null;
  cache_price_known?: boolean | null;
  api_type: string;
  cache_cost_per_million: number;
  id: string;
  provider_id: string;
  model_id: string;
  name: string;
  tier: ModelTier;
  enabled: boolean;
  supports_tools: boolean;
  supports_vision: boolean;
  supports_reasoning: boolean;
  context_window: number;
  input_cost_per_million: number;
  output_cost_per_million: number;
}

export interface RoutingPolicy {
  mode: "observe" | "assist" | "auto";
  prefer_local: boolean;
  use_zun_when_ambiguous: boolean;
  zun_endpoint: string;
  zun_model: string;
  decision_preference: string;
  has_velmora_key: boolean;
  savings_baseline_model_id?: string | null;
}

export interface RouteModelSettings {
  priority: number;
  weight: number;
}

export interface RouteRule {
  all_models: boolean;
  automatic_policy?: RoutingPolicy | null;
  model_settings: Record<string, RouteModelSettings>;
  id: string;
  name: string;
  strategy: string;
  model_ids: string[];
  enabled: boolean;
}

export interface GatewaySettings {
  connect_timeout_seconds: number;
  response_timeout_seconds: number;
  stream_idle_seconds: number;
  max_attempts: number;
  failure_threshold: number;
  cooldown_seconds: number;
  proxy_mode: string;
  proxy_url: string;
}

export interface PerformanceSettings {
  version: number;
  enabled: boolean;
  interval_minutes: number;
}

export interface HealthView {
  model_id: string;
  failures: number;
  state: "healthy" | "cooldown" | "ready_to_probe" | "probing" | string;
  retry_after_seconds: number;
  last_status: number;
}

export interface Entry {
  binding: string;
  id: string;
  name: string;
}

export interface Injection {
  template: string;
  path: string;
  api: string;
}

export interface CustomAgent {
  config_path?: string | null;
  injection?: Injection | null;
  args: string[];
  icon?: string | null;
  id: string;
  name: string;
  command: string;
}

export interface AgentStatus {
  args: string[];
  injection: Injection | null;
  icon: string | null;
  id: string;
  name: string;
  installed: boolean;
  connected: boolean;
  config_path: string;
  detail: string;
  route_id: string | null;
  command: string;
  executable_path: string | null;
  custom: boolean;
  can_connect: boolean;
  connection_note: string | null;
}

export interface GatewayStatus {
  running: boolean;
  paused: boolean;
  port: number;
  base_url: string;
}

export interface RouteEvent {
  id: string;
  created_at: string;
  endpoint: string;
  provider_name: string;
  model_name: string;
  reason: string;
  source: string;
  estimated_input_tokens: number;
  estimated_cost?: number | null;
  estimated_savings: number;
  success: boolean;
}

export interface Snapshot {
  recovery_notice: string | null;
  gateway: GatewaySettings;
  health: HealthView[];
  agent_catalogs: Record<string, Entry[]>;
  providers: Provider[];
  models: Model[];
  routes: RouteRule[];
  policy: RoutingPolicy;
  proxy: GatewayStatus;
  agents: AgentStatus[];
  events: RouteEvent[];
  install_id: string;
}

export interface Attempt {
  provider: string;
  model: string;
  status: number;
  duration_ms: number;
}

export interface RequestLog {
  performance_model_id?: string;
  performance_fingerprint?: string;
  performance_context_tokens?: number;
  performance_requires_vision?: boolean;
  first_content_ms?: number | null;
  upstream_duration_ms?: number;
  attempts: Attempt[];
  id: string;
  created_at: string;
  agent: string;
  endpoint: string;
  requested_model: string;
  route_id: string;
  route_strategy: string;
  route_preference: string;
  provider_name: string;
  model_name: string;
  model_id: string;
  source: string;
  reason: string;
  streaming: boolean;
  status: string;
  status_code: number;
  duration_ms: number;
  first_byte_ms?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  cache_read_tokens: number;
  cache_write_tokens: number;
  estimated_cost?: number | null;
  error: string;
}

export interface PerformanceStats {
  first_content_ms: number | null;
  duration_ms: number | null;
  tokens_per_second: number | null;
  success_rate: number | null;
  samples: number;
  last_test_at: number | string | null;
  stale: boolean;
}

export interface SpeedTestJob {
  running: boolean;
  completed: number;
  completed_models: number;
  total_models: number;
  total: number;
  current_models: string[];
  error: string | null;
}

export interface ModelPerformanceView {
  settings: PerformanceSettings;
  models: Record<string, PerformanceStats>;
  job: SpeedTestJob;
}

export interface ImportResult {
  snapshot: Snapshot;
  imported: number;
  skipped: number;
}

export const DEFAULT_GATEWAY: GatewaySettings = {
  connect_timeout_seconds: 10,
  response_timeout_seconds: 60,
  stream_idle_seconds: 120,
  max_attempts: 4,
  failure_threshold: 3,
  cooldown_seconds: 30,
  proxy_mode: "system",
  proxy_url: "",
};
