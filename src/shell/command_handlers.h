#pragma once
// Internal to this folder. The handlers of the 34 commands, each defined in
// its group's file and named once, with its name, in the table of commands.cpp.
// A handler takes the call's context and its arguments struct: the struct is
// what the table reads the call's arguments into.

#include "shell/commands.h"

namespace velmora::shell::handlers {

// commands_snapshot.cpp
CommandTask get_snapshot(CommandContext& context, const NoArgs& args);

// commands_gateway.cpp
CommandTask start_proxy(CommandContext& context, const NoArgs& args);
CommandTask pause_proxy(CommandContext& context, const NoArgs& args);
CommandTask stop_proxy(CommandContext& context, const NoArgs& args);
CommandTask get_gateway_health(CommandContext& context, const NoArgs& args);
CommandTask reset_gateway_health(CommandContext& context, const ResetHealthArgs& args);

// commands_config.cpp
CommandTask save_provider(CommandContext& context, const SaveProviderArgs& args);
CommandTask import_providers(CommandContext& context, const ImportProvidersArgs& args);
CommandTask delete_provider(CommandContext& context, const IdArgs& args);
CommandTask save_model(CommandContext& context, const SaveModelArgs& args);
CommandTask delete_model(CommandContext& context, const IdArgs& args);
CommandTask save_route(CommandContext& context, const SaveRouteArgs& args);
CommandTask delete_route(CommandContext& context, const IdArgs& args);
CommandTask save_policy(CommandContext& context, const SavePolicyArgs& args);
CommandTask save_gateway_settings(CommandContext& context, const GatewaySettingsArgs& args);

// commands_performance.cpp
CommandTask start_model_speed_tests(CommandContext& context, const SpeedTestArgs& args);
CommandTask cancel_model_speed_tests(CommandContext& context, const NoArgs& args);
CommandTask save_performance_settings(CommandContext& context, const PerformanceSettingsArgs& args);
CommandTask get_model_performance(CommandContext& context, const NoArgs& args);
CommandTask get_request_logs(CommandContext& context, const RequestLogsArgs& args);

// commands_diagnostics.cpp
CommandTask test_zun_settings(CommandContext& context, const PolicyTestArgs& args);
CommandTask preview_route(CommandContext& context, const PreviewRouteArgs& args);
CommandTask debug_request(CommandContext& context, const DebugRequestArgs& args);
CommandTask test_provider(CommandContext& context, const IdArgs& args);
CommandTask test_provider_draft(CommandContext& context, const ProviderDraftArgs& args);
CommandTask debug_curl(CommandContext& context, const DebugCurlArgs& args);
CommandTask cancel_debug_curl(CommandContext& context, const IdArgs& args);

// commands_agents.cpp
CommandTask detect_agents(CommandContext& context, const NoArgs& args);
CommandTask open_agent_config(CommandContext& context, const OpenAgentConfigArgs& args);
CommandTask launch_agent(CommandContext& context, const IdArgs& args);
CommandTask save_custom_agent(CommandContext& context, const CustomAgentArgs& args);
CommandTask test_custom_agent(CommandContext& context, const CustomAgentArgs& args);
CommandTask connect_agent(CommandContext& context, const ConnectAgentArgs& args);
CommandTask restore_agent(CommandContext& context, const IdArgs& args);

}  // namespace velmora::shell::handlers
