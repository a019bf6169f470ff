// The decision-model form always edits the policy with OpenRouter's public decisions endpoint.
import type { RoutingPolicy } from "./types";

export const ZUN_ENDPOINT = "https://openrouter.ai/api/alpha/decisions";
export const DEFAULT_ZUN_MODEL = "~marlowen/zun-latest";

/** The stored model is kept only when the stored endpoint already is the public one. */
export function policyForEditing(policy: RoutingPolicy): RoutingPolicy {
  return {
    ...policy,
    zun_endpoint: ZUN_ENDPOINT,
    zun_model: policy.zun_endpoint === ZUN_ENDPOINT && policy.zun_model ? policy.zun_model : DEFAULT_ZUN_MODEL,
  };
}
