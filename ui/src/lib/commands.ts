// Every command the page can call, with its arguments and its answer: the page's invoke helper
// takes its types from here. Arguments are listed in the backend's table order; a key marked
// "?" may be left out. A test of the backend compares the names and keys with its own table.

import type { ProgressHandler, UpdateInfo } from "./shell";
import type {
  AgentStatus,
  CustomAgent,
  GatewaySettings,
  HealthView,
  ImportResult,
  Model,
  ModelPerformanceView,
  ModelTier,
  PerformanceSettings,
  Provider,
  RequestLog,
  RouteRule,
  RoutingPolicy,
  Snapshot,
} from "./types";

interface Command<Args, Result> {
  args: Args;
  result: Result;
}

type NoArgs = Record<string, never>;
/** Trimmed by the backend; null, empty or blank stores nothing and removes nothing. */
type Key = string | null;

export interface RoutePreviewInput {
  prompt: string;
  endpoint: string;
  requires_tools: boolean;
  requires_vision: boolean;
  estimated_context_tokens: number;
  requested_model?: string | null;
}

export interface ModelRecommendation {
  model_id: string;
  model_name: string;
  provider_name: string;
  tier: ModelTier;
  source: string;
  confidence: number;
  reason: string;
  estimated_cost: number | null;
  estimated_savings: number;
}

export interface DebugRequestAnswer {
  status: number;
  model: string;
  source: string;
  elapsed_ms: number;
  body: string;
  telemetry: unknown;
  parsed_body: unknown;
}

export interface DebugCurlAnswer {
  status: number;
  headers: Record<string, string>;
  body: string;
  elapsed_ms: number;
  telemetry: unknown;
}

export interface Commands {
  get_snapshot: Command<NoArgs, Snapshot>;
  start_model_speed_tests: Command<{ ids: string[] }, null>;
  cancel_model_speed_tests: Command<NoArgs, null>;
  save_performance_settings: Command<{ settings: PerformanceSettings }, null>;
  get_request_logs: Command<{ since: string }, RequestLog[]>;
  save_provider: Command<
    {
      provider: Provider;
      apiKey?: Key;
      addTestModel?: boolean | null;
      originalId?: string | null;
      creating?: boolean | null;
    },
    Snapshot
  >;
  import_providers: Command<{ source: string }, ImportResult>;
  delete_provider: Command<{ id: string }, Snapshot>;
  save_model: Command<{ model: Model }, Snapshot>;
  save_route: Command<{ route: RouteRule; creating: boolean; apiKey?: Key; originalId?: string | null }, Snapshot>;
  delete_route: Command<{ id: string }, Snapshot>;
  get_model_performance: Command<NoArgs, ModelPerformanceView>;
  delete_model: Command<{ id: string }, Snapshot>;
  save_policy: Command<{ policy: RoutingPolicy; velmoraKey?: Key }, Snapshot>;
  test_zun_settings: Command<{ policy: RoutingPolicy; apiKey?: Key }, string>;
  save_gateway_settings: Command<{ gateway: GatewaySettings }, Snapshot>;
  reset_gateway_health: Command<{ modelId?: string | null }, Snapshot>;
  get_gateway_health: Command<NoArgs, HealthView[]>;
  start_proxy: Command<NoArgs, Snapshot>;
  stop_proxy: Command<NoArgs, Snapshot>;
  pause_proxy: Command<NoArgs, Snapshot>;
  preview_route: Command<{ input: RoutePreviewInput }, ModelRecommendation>;
  debug_request: Command<
    {
      target: string;
      endpoint: string;
      prompt: unknown;
      history?: unknown[] | null;
      parameters?: unknown;
      sessionId?: string | null;
      onProgress: ProgressHandler;
    },
    DebugRequestAnswer
  >;
  detect_agents: Command<NoArgs, AgentStatus[]>;
  open_agent_config: Command<{ id: string; index: number }, null>;
  launch_agent: Command<{ id: string }, null>;
  save_custom_agent: Command<{ agent: CustomAgent }, Snapshot>;
  test_custom_agent: Command<{ agent: CustomAgent }, string>;
  connect_agent: Command<
    { id: string; routeId: string; routeIds?: string[] | null; onlyConnected?: boolean | null },
    Snapshot
  >;
  restore_agent: Command<{ id: string }, Snapshot>;
  test_provider: Command<{ id: string }, string>;
  test_provider_draft: Command<{ provider: Provider; apiKey?: Key }, string>;
  debug_curl: Command<
    { id: string; endpoint: string; body: unknown; headers: Record<string, string>; onProgress: ProgressHandler },
    DebugCurlAnswer
  >;
  cancel_debug_curl: Command<{ id: string }, null>;
  "shell.window_minimize": Command<NoArgs, null>;
  "shell.window_close": Command<NoArgs, null>;
  "shell.window_start_drag": Command<NoArgs, null>;
  "shell.window_toggle_maximize": Command<NoArgs, boolean>;
  "shell.window_start_resize": Command<{ edge: string }, null>;
  "shell.has_tray": Command<NoArgs, boolean>;
  "shell.app_version": Command<NoArgs, string>;
  "shell.check_update": Command<NoArgs, UpdateInfo | null>;
  "shell.download_and_install_update": Command<{ onProgress: ProgressHandler }, null>;
  "shell.restart": Command<NoArgs, null>;
  "shell.open_url": Command<{ url: string }, null>;
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]["args"];
export type ResultOf<C extends CommandName> = Commands[C]["result"];

/**
 * What a call of `C` takes after its name: the progress handler goes apart from the other
 * arguments (the invoke helper marks the channel), and arguments may be left out only when
 * none is required.
 */
export type CallArgs<C extends CommandName> =
  ArgsOf<C> extends { onProgress: ProgressHandler }
    ? [args: Omit<ArgsOf<C>, "onProgress">, onProgress: ProgressHandler]
    : NoArgs extends ArgsOf<C>
      ? [args?: ArgsOf<C>]
      : [args: ArgsOf<C>];

// What the page calls a command through, whichever transport answers it; typed by the command map.
export type Call = <C extends CommandName>(cmd: C, ...rest: CallArgs<C>) => Promise<ResultOf<C>>;
