import { describe, expect, test } from "vitest";
import { PREVIEW_MESSAGES, PreviewBackend } from "../../src/lib/preview";
import type { Snapshot } from "../../src/lib/types";

describe("demo state", () => {
  test("what the preview starts with", async () => {
    const s = (await new PreviewBackend().invoke("get_snapshot")) as Snapshot;
    expect(s.proxy).toMatchObject({ running: true, paused: false, port: 9526 });
    expect(s.install_id).toBe("preview");
    expect(s.providers.map((p) => p.name)).toEqual(["OpenRouter", "Ollama"]);
    expect(s.models).toHaveLength(2);
    expect(s.agents.map((a) => a.name)).toEqual(["Codex", "Claude Code"]);
    expect(s.events).toHaveLength(2);
  });

  test.each([
    ["test_provider", PREVIEW_MESSAGES.testProvider],
    ["test_provider_draft", PREVIEW_MESSAGES.testProvider],
    ["import_providers", PREVIEW_MESSAGES.importProviders],
    ["test_zun_settings", PREVIEW_MESSAGES.testZun],
    ["start_model_speed_tests", PREVIEW_MESSAGES.speedTests],
    ["save_performance_settings", PREVIEW_MESSAGES.speedTests],
    ["test_custom_agent", PREVIEW_MESSAGES.testAgent],
    ["launch_agent", PREVIEW_MESSAGES.launchAgent],
    ["open_agent_config", PREVIEW_MESSAGES.openConfig],
    ["debug_request", PREVIEW_MESSAGES.realRequests],
    ["debug_curl", PREVIEW_MESSAGES.realRequests],
  ])("%s refuses with its message", async (cmd, message) => {
    await expect(new PreviewBackend().invoke(cmd, {})).rejects.toThrow(message);
  });

  test("request logs are empty and performance is idle", async () => {
    const b = new PreviewBackend();
    expect(await b.invoke("get_request_logs", { since: "x" })).toEqual([]);
    expect(await b.invoke("get_model_performance")).toMatchObject({
      settings: { enabled: true, interval_minutes: 30 },
      models: {},
      job: { running: false },
    });
  });
});

describe("id rules of the demo state", () => {
  const provider = (id: string) => ({
    preset: "",
    api_type: "",
    test_model: "m",
    id,
    name: id,
    kind: "openai_compatible",
    base_url: "https://x.example/v1",
    enabled: true,
    has_api_key: false,
  });

  test("providers: duplicates refused when creating, renames move the models", async () => {
    const b = new PreviewBackend();
    await expect(b.invoke("save_provider", { provider: provider("ollama"), creating: true })).rejects.toThrow(
      "Provider ID already exists",
    );
    await expect(b.invoke("save_provider", { provider: provider("x"), originalId: "gone" })).rejects.toThrow(
      "Provider no longer exists",
    );
    const renamed = (await b.invoke("save_provider", {
      provider: { ...provider("local"), kind: "ollama" },
      originalId: "ollama",
    })) as Snapshot;
    expect(renamed.providers.map((p) => p.id)).toEqual(["openrouter", "local"]);
    expect(renamed.models.find((m) => m.id === "ollama-qwen-coder")?.provider_id).toBe("local");
    const added = (await b.invoke("save_provider", {
      provider: provider("new"),
      creating: true,
      addTestModel: true,
    })) as Snapshot;
    expect(
      added.models
        .filter((m) => m.provider_id === "new")
        .map((m) => [m.model_id, m.context_window, m.input_price_known]),
    ).toEqual([["m", 1_000_000, false]]);
  });

  test("providers: the base URL rule is the backend's, a look-alike of localhost is refused", async () => {
    const b = new PreviewBackend();
    for (const base_url of ["http://localhost.evil.example", "http://user@localhost:8080", "http://127.0.0.1.nip.io"])
      await expect(
        b.invoke("save_provider", { provider: { ...provider("lookalike"), base_url }, creating: true }),
      ).rejects.toThrow("Provider URL must use HTTPS or loopback HTTP");
    const saved = (await b.invoke("save_provider", {
      provider: { ...provider("\u3000local\u0085"), base_url: "http://localhost:8080/v1" },
      creating: true,
    })) as Snapshot;
    expect(saved.providers.map((p) => p.id)).toContain("local");
  });

  test("models and routes", async () => {
    const b = new PreviewBackend();
    const s = (await b.invoke("get_snapshot")) as Snapshot;
    const copy = { ...s.models[0], id: "other", model_id: ` ${s.models[0].model_id} ` };
    await expect(b.invoke("save_model", { model: copy })).rejects.toThrow(
      "This model ID already exists for this provider.",
    );
    const route = {
      all_models: false,
      model_settings: {},
      id: "work",
      name: "Work",
      strategy: "round_robin",
      model_ids: [s.models[0].id, "ghost"],
      enabled: true,
    };
    const saved = (await b.invoke("save_route", { route, creating: true })) as Snapshot;
    expect(saved.routes[0].model_ids).toEqual([s.models[0].id]);
    await expect(b.invoke("save_route", { route, creating: true })).rejects.toThrow("Route ID already exists");
    const afterDelete = (await b.invoke("delete_model", { id: s.models[0].id })) as Snapshot;
    expect(afterDelete.routes[0].model_ids).toEqual([]);
  });

  test("updating only connected agents skips a disconnected one", async () => {
    const b = new PreviewBackend();
    const s = (await b.invoke("get_snapshot")) as Snapshot;
    const sel = `model/${s.models[0].id}`;
    await expect(
      b.invoke("connect_agent", { id: "codex", routeId: sel, routeIds: [sel], onlyConnected: true }),
    ).rejects.toThrow(PREVIEW_MESSAGES.agentDisconnected);
    const connected = (await b.invoke("connect_agent", { id: "codex", routeId: sel, routeIds: [sel] })) as Snapshot;
    expect(connected.agents.find((a) => a.id === "codex")?.connected).toBe(true);
    expect(connected.agent_catalogs.codex).toEqual([
      { binding: sel, id: "openrouter/openai/gpt-4o-mini", name: "GPT-4o mini" },
    ]);
  });
});
